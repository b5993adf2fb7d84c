// The one JSON form of transcript rows that the transcript page, transcript search and the memory
// passes' window budgets share: key order, nulls, and the search annotations written only when set.

#include <gtest/gtest.h>

#include "store/passage_rows.h"

namespace corvalune::store {
namespace {

TEST(PassageRows, PlainAndAnnotatedRows) {
  EXPECT_EQ(passage_rows_json({}), "[]");
  TranscriptReplyRow plain;
  plain.session_id = 7;
  plain.ts = 1743100000;
  plain.source = "mic";
  plain.start_ms = -5;
  plain.end_ms = 900;
  plain.text = "Launch \"moved\"";
  TranscriptReplyRow found = plain;
  found.speaker = "Priya";
  found.stable_id = "u1";
  found.search_passage_rank = 2;
  found.match_kind = "lexical";
  found.most_relevant = true;
  found.highlights = {{3, 9}, {15, 20}};
  const std::vector<TranscriptReplyRow> rows{plain, found};
  EXPECT_EQ(
      passage_rows_json(rows),
      R"([{"session_id":7,"ts":1743100000,"source":"mic","start_ms":-5,"end_ms":900,"speaker":null,)"
      R"("text":"Launch \"moved\""},{"session_id":7,"ts":1743100000,"source":"mic","start_ms":-5,)"
      R"("end_ms":900,"speaker":"Priya","text":"Launch \"moved\"","stable_id":"u1",)"
      R"("search_passage_rank":2,"match_kind":"lexical","most_relevant":true,"highlights":[[3,9],[15,20]]}])");
}

}  // namespace
}  // namespace corvalune::store
