// Threads are read in id order: a run's parent always has a smaller id (it existed when the run was
// inserted), so one forward pass assigns every run its root.

#include "discover/threads.h"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/json.h"
#include "base/text.h"
#include "base/with_context.h"
#include "discover/documents/command_texts.h"
#include "discover/run/row_reading.h"
#include "discover/run/run_state.h"
#include "discover/run/run_view.h"
#include "store/sqlite.h"
#include "store/store_handle.h"
#include "summary/store.h"

namespace corvalune::discover {
namespace {

struct RunRow {
  std::int64_t id = 0;
  std::optional<std::int64_t> parent;
  std::string question;
  std::int64_t created_at = 0;
  std::string state;
};

// Reads every row of `sql` (no parameter) with the three prefixes of its failures.
template <class RowFn>
Result<void> each_row(store::Connection& db, std::string_view sql, const RowPrefixes& p, RowFn row) {
  auto statement = db.prepare(sql);
  if (!statement) return base::fail_context(p.prepare, statement.error());
  // The first step is where the query starts to run, so its failure takes the query prefix; later
  // steps and unreadable rows take the collect prefix.
  for (bool first = true;; first = false) {
    auto stepped = statement->step();
    if (!stepped) return base::fail_context(first ? p.query : p.collect, stepped.error());
    if (!*stepped) return {};
    if (auto read = row(*statement); !read) return base::fail_context(p.collect, read.error());
  }
}

// Each run's root: its parent's root when the parent was seen before (and is among the runs given),
// otherwise the run itself.
std::unordered_map<std::int64_t, std::int64_t> assign_roots(
    const std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>& runs) {
  std::unordered_map<std::int64_t, std::int64_t> root;
  for (const auto& [id, parent] : runs) {
    // The input must be in ascending id order, or a parent would not yet be in the map. With (1,
    // none), (2, 1), (3, 2) and (5, 4), the roots are 1, 1, 1 and 5, because run 4 was not given.
    auto found = parent ? root.find(*parent) : root.end();
    root[id] = found != root.end() ? found->second : id;
  }
  return root;
}

}  // namespace

// Builds the list in three passes: chat runs are grouped by root, meeting chats are read as
// conversations, and each conversation then takes in the Discover thread asked about its
// recording, so that thread is not listed twice. A failed read in any pass fails the whole
// listing.
Result<std::vector<ThreadSummary>> list_threads(store::StoreHandle& store) {
  std::vector<RunRow> rows;
  {
    auto db = TRY(store.connection());
    TRY(each_row(*db,
                 "SELECT id, parent_run_id, question, created_at, state\n"
                 "                     FROM research_runs WHERE origin = 'chat' ORDER BY id",
                 RowPrefixes{"prepare thread listing", "list Discover runs", "collect Discover runs"},
                 [&](store::Statement& s) -> Result<void> {
                   rows.push_back({s.column_int64(0), s.column_optional_int64(1), s.column_text(2),
                                   s.column_int64(3), s.column_text(4)});
                   return {};
                 }));
  }
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> links;
  links.reserve(rows.size());
  for (const auto& row : rows) links.emplace_back(row.id, row.parent);
  const auto roots = assign_roots(links);

  std::map<std::int64_t, ThreadSummary> groups;
  for (const auto& row : rows) {
    const std::int64_t root = roots.at(row.id);
    // A root has the smallest id of its group, so the row that creates the group is the root
    // itself and its question titles the thread.
    auto [group, created] = groups.try_emplace(root);
    ThreadSummary& summary = group->second;
    if (created) {
      summary.root_id = root;
      summary.question = row.question;
    }
    ++summary.runs;
    // Rows come in id order: the last one seen is the newest.
    summary.newest_run_id = row.id;
    summary.last_discovered_at = row.created_at;
    summary.last_state = row.state;
  }
  std::vector<ThreadSummary> list;
  list.reserve(groups.size());
  for (auto& [root, summary] : groups) list.push_back(std::move(summary));
  std::sort(list.begin(), list.end(),
            [](const ThreadSummary& a, const ThreadSummary& b) { return a.newest_run_id > b.newest_run_id; });

  struct Conversation {
    std::int64_t recording = 0;
    std::optional<std::string> title;
    std::string first_instruction;
    std::int64_t last_created_at = 0;
    std::int64_t turns = 0;
    std::string last_state;
  };
  std::vector<Conversation> conversations;
  {
    auto db = TRY(store.connection());
    // The inner join leaves out sessions without a chat turn. `first` and `last` are the turns
    // with the lowest and highest id, and supply the opening instruction and the latest time and
    // state.
    auto statement = TRY(db->prepare(
        "SELECT s.id,s.title,first.instruction,last.created_at,COUNT(t.id),last.state\n"
        "             FROM sessions s JOIN meeting_chat_turns t ON t.session_id=s.id\n"
        "             JOIN meeting_chat_turns first ON first.id=(SELECT MIN(id) FROM meeting_chat_turns "
        "WHERE "
        "session_id=s.id)\n"
        "             JOIN meeting_chat_turns last ON last.id=(SELECT MAX(id) FROM meeting_chat_turns WHERE "
        "session_id=s.id)\n"
        "             GROUP BY s.id"));
    while (TRY(statement.step())) {
      conversations.push_back({statement.column_int64(0), statement.column_optional_text(1),
                               statement.column_text(2), statement.column_int64(3), statement.column_int64(4),
                               statement.column_text(5)});
    }
  }
  for (const auto& conversation : conversations) {
    const auto newest = TRY(meeting_conversation_newest_run(store, conversation.recording));
    std::optional<ThreadSummary> taken;
    if (newest) {
      // Every run in that chain is a chat run up to its parentless root, so this root is a key the
      // grouping above also used. Conversations already added carry negated recording ids and do
      // not match it.
      const std::int64_t root = TRY(thread_root_a(store, *newest));
      auto found =
          std::find_if(list.begin(), list.end(), [&](const ThreadSummary& t) { return t.root_id == root; });
      if (found != list.end()) {
        taken = std::move(*found);
        list.erase(found);
      }
    }
    ThreadSummary summary;
    // The minus sign marks a meeting conversation; resolve_thread_runs turns it back into the
    // recording id.
    summary.root_id = -conversation.recording;
    summary.meeting_session_id = conversation.recording;
    const bool titled = conversation.title && !base::trim(*conversation.title).empty();
    summary.question = titled ? *conversation.title : conversation.first_instruction;
    summary.newest_run_id = newest.value_or(0);
    // Turns and Discover runs add up: 3 chat turns and a taken thread of 2 runs give 5.
    summary.runs = (taken ? taken->runs : 0) + static_cast<std::uint64_t>(conversation.turns);
    // Time and state come from the same side, whichever is later; on equal times the meeting
    // chat's last turn wins.
    if (taken && taken->last_discovered_at > conversation.last_created_at) {
      summary.last_discovered_at = taken->last_discovered_at;
      summary.last_state = taken->last_state;
    } else {
      summary.last_discovered_at = conversation.last_created_at;
      summary.last_state = conversation.last_state;
    }
    list.push_back(std::move(summary));
  }
  // Latest activity first. Root ids break ties, so the result does not depend on the order of
  // insertion: at the same time, roots 12, 7 and -3 come out in that order.
  std::stable_sort(list.begin(), list.end(), [](const ThreadSummary& a, const ThreadSummary& b) {
    if (a.last_discovered_at != b.last_discovered_at) return a.last_discovered_at > b.last_discovered_at;
    return a.root_id > b.root_id;
  });
  return list;
}

std::string threads_json(const std::vector<ThreadSummary>& threads) {
  // Starts as an explicit array so that an empty list prints as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : threads) {
    nlohmann::ordered_json item;
    item["root_id"] = t.root_id;
    item["newest_run_id"] = t.newest_run_id;
    item["question"] = t.question;
    item["last_discovered_at"] = t.last_discovered_at;
    item["runs"] = t.runs;
    item["last_state"] = t.last_state;
    item["meeting_session_id"] =
        t.meeting_session_id ? nlohmann::ordered_json(*t.meeting_session_id) : nullptr;
    list.push_back(std::move(item));
  }
  return base::json::to_compact_string(list);
}

Result<std::vector<std::int64_t>> thread_member_run_ids(store::StoreHandle& store, std::int64_t root_id) {
  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> runs;
  {
    auto db = TRY(store.connection());
    // All origins are read here, unlike in list_threads, and the whole table is needed because a
    // run stores only its direct parent.
    TRY(each_row(*db, "SELECT id, parent_run_id FROM research_runs ORDER BY id",
                 RowPrefixes{"prepare a conversation walk", "walk conversations", "collect conversations"},
                 [&](store::Statement& s) -> Result<void> {
                   runs.emplace_back(s.column_int64(0), s.column_optional_int64(1));
                   return {};
                 }));
  }
  const auto roots = assign_roots(runs);
  std::vector<std::int64_t> members;
  for (const auto& [id, parent] : runs) {
    if (roots.at(id) == root_id) members.push_back(id);
  }
  return members;
}

Result<std::int64_t> thread_root_a(store::StoreHandle& store, std::int64_t run_id) {
  auto db = TRY(store.connection());
  // Parents have smaller ids, so the least id in the chain is its root: 9 after 7 after 4 gives 4.
  // An aggregate without GROUP BY returns one row even for an unknown run, with NULL in it, so the
  // step's answer needs no test for a row.
  auto statement = TRY(db->prepare(
      "WITH RECURSIVE chain(id,parent) AS (\n"
      "         SELECT id,parent_run_id FROM research_runs WHERE id=?1\n"
      "         UNION ALL SELECT r.id,r.parent_run_id FROM research_runs r JOIN chain c ON r.id=c.parent\n"
      "         ) SELECT MIN(id) FROM chain"));
  TRY(statement.bind(1, run_id));
  TRY(statement.step());
  return statement.column_strict_int64(0);
}

Result<std::optional<std::int64_t>> meeting_conversation_newest_run(store::StoreHandle& store,
                                                                    std::int64_t recording_id) {
  // The value is dropped; the call matters here for its error, which ends the lookup before a
  // connection is taken.
  TRY(summary::saved_summary(store, recording_id));
  // The scope is compared as text: recording 5 is looked up as "[5]", which a run scoped to
  // further recordings does not equal.
  const std::string scope = fmt::format("[{}]", recording_id);
  // A meeting's own chat asks with the recording chosen and read in full ('selected'); a question from the
  // Chats page names it as its only recording.
  auto db = TRY(store.connection());
  // A follow-up counts only if each run between it and the parentless root also passes the
  // conditions. With root 4 and follow-ups 6 and 8 on "[5]", where 8 follows 6, the answer is 8;
  // if 6 had another scope, both would drop out and the answer would be 4.
  auto statement = TRY(db->prepare(
      "WITH RECURSIVE valid(id) AS (\n"
      "            SELECT id FROM research_runs WHERE origin='chat' AND parent_run_id IS NULL AND scope_kind "
      "IN ('sessions','about','selected') AND scope_sessions=?1\n"
      "            UNION ALL SELECT r.id FROM research_runs r JOIN valid v ON r.parent_run_id=v.id\n"
      "            WHERE r.origin='chat' AND r.scope_kind IN ('sessions','about','selected') AND r.scope_sessions=?1\n"
      "        ) SELECT id FROM valid ORDER BY id DESC LIMIT 1"));
  TRY(statement.bind(1, scope));
  if (!TRY(statement.step())) return std::optional<std::int64_t>();
  return std::optional(statement.column_int64(0));
}

Result<std::vector<std::int64_t>> resolve_thread_runs(store::StoreHandle& store, std::int64_t thread_id) {
  if (thread_id >= 0) return thread_member_run_ids(store, thread_id);
  // The smallest 64-bit value has no positive counterpart, so negating it below would overflow.
  if (thread_id == std::numeric_limits<std::int64_t>::min())
    return fail(uncoded, std::string(kInvalidConversationText));
  const auto newest = TRY(meeting_conversation_newest_run(store, -thread_id));
  if (!newest) return std::vector<std::int64_t>();
  // Goes through the root to take in the whole thread, including follow-ups whose scope or origin
  // left the meeting's chain.
  return thread_member_run_ids(store, TRY(thread_root_a(store, *newest)));
}

// Walks from the run toward its root, one query a step. When the thread is longer than
// kThreadViewLimit the oldest runs are left out: from the 25th run of an unbranched thread, runs 6
// to 25 remain.
Result<std::vector<RunView>> thread_views_up_to(store::StoreHandle& store, std::int64_t run_id) {
  std::vector<std::int64_t> chain{run_id};
  while (chain.size() < kThreadViewLimit) {
    std::optional<std::int64_t> parent;
    {
      auto db = TRY(store.connection());
      auto statement = db->prepare("SELECT parent_run_id FROM research_runs WHERE id = ?1");
      if (!statement) return fail(uncoded, std::string(kWalkConversationPrefix) + statement.error().text());
      if (auto bound = statement->bind(1, chain.back()); !bound) {
        return fail(uncoded, std::string(kWalkConversationPrefix) + bound.error().text());
      }
      auto stepped = statement->step();
      if (!stepped) return fail(uncoded, std::string(kWalkConversationPrefix) + stepped.error().text());
      if (!*stepped) break;
      parent = statement->column_optional_int64(0);
    }
    // Stops at the root, or at a parent already in the chain, so links that form a loop cannot
    // repeat a run.
    if (!parent || std::find(chain.begin(), chain.end(), *parent) != chain.end()) break;
    chain.push_back(*parent);
  }
  std::reverse(chain.begin(), chain.end());
  std::vector<RunView> views;
  views.reserve(chain.size());
  for (std::int64_t id : chain) views.push_back(TRY(load_run_view(store, id)));
  return views;
}

}  // namespace corvalune::discover
