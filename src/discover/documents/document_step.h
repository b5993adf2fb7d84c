#pragma once
// One bounded reading step over the current section of a run's selected-context ledger, the coverage
// review, and the one way every document-reading request is built, sent, retried and read.
//
// A step never hands a whole file to the model and never lets it write a quotation: the section is cut
// into numbered source spans and the model only picks span ids (at most 4); each picked span is restated
// as one literal proposition by a call that does not see the question; each proposition is then judged
// against the question together with its exact span; only supported propositions become findings, tied
// to the exact bytes of the document.

#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "discover/model/model_client.h"
#include "discover/documents/selected_context.h"

namespace corvalune::discover {

// The identifier every document-reading request is sent under.
inline constexpr std::string_view kDocumentRequestTag = "discover-document-read";
// Most document-reading calls of one pass of the run body.
inline constexpr std::uint32_t kDocumentCallBudget = 24;
// The window the plan step and the coverage review are measured against.
inline constexpr std::uint32_t kDocumentWindow = 8192;

// The five instructions, one per kind of call.
extern const std::string_view kDocumentPlanInstruction;
extern const std::string_view kDocumentSelectInstruction;
extern const std::string_view kDocumentReadInstruction;
extern const std::string_view kDocumentVerifyInstruction;
extern const std::string_view kDocumentCoverageInstruction;

// A numbered piece of a section: `id` is the byte offset of its first byte in the section's text.
struct SourceSpan {
  std::uint64_t id = 0;
  std::string text;
  bool operator==(const SourceSpan&) const = default;
};

// The reply records of the five calls.
struct DocumentCandidates {
  std::vector<std::uint64_t> ids;
  bool more = false;
};
struct DocumentPropositions {
  std::vector<std::string> propositions;
};
struct DocumentRelations {
  std::vector<std::string> verdicts;
};
struct DocumentSufficiency {
  bool sufficient = false;
};
using DocumentReply = std::variant<LedgerPlan, DocumentCandidates, DocumentPropositions, DocumentRelations, DocumentSufficiency>;
enum class DocumentReplyKind : std::uint8_t { plan, candidates, propositions, relations, sufficiency };

// What one step works on. The counter is shared by all steps and reviews of one document phase.
struct DocumentReadContext {
  StageClient& model;
  std::string_view question;
  LedgerSection section;  // a copy of the ledger's section at `cursor`
  Ledger& ledger;
  std::uint32_t& counter;
  const std::atomic<bool>& cancel_flag;
};

// The plan step's reply: mode and transcripts, any mode text accepted here (the plan step judges the mode).
Result<LedgerPlan> parse_reading_plan(std::string_view reply);

// The reply schema, phase label and token limit of a request for a reply of `kind` (the caller names the
// kind it reads the reply as; the instruction's wording plays no part).
struct DocumentRequestShape {
  nlohmann::json schema;
  std::string_view phase;
  std::uint32_t max_tokens = 0;
};
DocumentRequestShape document_read_request(DocumentReplyKind kind, const nlohmann::json& payload);

// Sends one document request (two attempts at most) and reads its reply as `kind`. With `counter`, every
// attempt is counted on it and refused above 23. `attempts`, when given, receives the attempts made.
Result<DocumentReply> call_document_model(StageClient& model, std::string_view instruction,
                                          const nlohmann::json& payload, DocumentReplyKind kind,
                                          std::uint32_t* counter, const std::atomic<bool>& cancel_flag,
                                          std::uint32_t window, std::uint32_t* attempts = nullptr);

// One step on the section at the ledger's cursor, from its offset: on success the ledger's position,
// findings and unresolved count moved; on failure the ledger is as it was.
Result<void> read_document_step(DocumentReadContext& context);

// Whether the findings of `payload` answer the question (the coverage review).
Result<bool> check_document_sufficiency(StageClient& model, const nlohmann::json& payload,
                                        std::uint32_t& counter, const std::atomic<bool>& cancel_flag);

// The findings as a JSON array of finding objects.
nlohmann::json findings_json(const std::vector<LedgerFinding>& findings);

// The section's text from `offset` cut into spans of at most 450 bytes, at line breaks or white space
// where the window holds one; spans of white space only are skipped.
std::vector<SourceSpan> split_section_spans(std::string_view text, std::uint64_t offset);

}  // namespace corvalune::discover
