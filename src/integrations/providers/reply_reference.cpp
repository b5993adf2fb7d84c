/*
 * Decides from the body of a provider's reply whether the requested thing was created, and picks
 * out the reference to it. reply_reference parses the body once and branches on the reply kind; a
 * branch gives an empty reading at its first failed check and goes through with() when the reply
 * holds. Two kinds are also compared with what was sent: the calendar event id and the Google Chat
 * space stored in the ReplyKind. The Salesforce kinds share the crm checks at the end, which look
 * at one create result or at a list of statuses. No state is kept between calls.
 */
#include "integrations/providers/reply_reference.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "integrations/text_checks.h"

namespace corvalune::integrations::providers {
namespace {

using Json = nlohmann::json;

// True for an empty text, so a caller that needs at least one byte checks that itself. The
// unsigned char parameter matters: std::isalnum is undefined for negative values, which bytes
// above 0x7F would be as a signed char.
bool all_of(std::string_view text, std::string_view extra) {
  return std::all_of(text.begin(), text.end(), [&](unsigned char c) {
    return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Marks the reply as read even when the reference is empty, so delivery can be proven without
// anything to link to.
ReplyReading with(std::optional<std::string> reference) {
  return ReplyReading{.read = true, .reference = std::move(reference)};
}

// The Teams message's link, when it is an https address on a Teams host without user name or password.
std::optional<std::string> teams_link(const Json& reply, const ReplySettings& settings) {
  // The checks only decide whether the link is given; the address is returned exactly as received,
  // with its original letter case.
  const std::string* url = base::json::find_text(reply, "webUrl");
  if (!url || url->size() > 2048) return std::nullopt;
  if (base::ascii_lower(std::string_view(*url).substr(0, 8)) != "https://") return std::nullopt;
  // The comparison above succeeds only with eight bytes present, so this substr cannot throw.
  const std::string_view rest = std::string_view(*url).substr(8);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  for (unsigned char c : *url) {
    // Refuses spaces, control bytes and non-ASCII anywhere in the address, not just in its host.
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  }
  // Reduces the authority to a comparable host: "Teams.Microsoft.com.:443" loses its port, then
  // its final dot, and becomes "teams.microsoft.com".
  std::string host = base::ascii_lower(authority.substr(0, authority.find(':')));
  if (host.ends_with('.')) host.pop_back();
  // The dot put before the suffix keeps the match on a label boundary: "eu.teams.microsoft.com"
  // passes and "myteams.microsoft.com" does not. The cloud host has to match exactly.
  const bool teams_host = host == settings.teams_web_host || host.ends_with("." + settings.teams_web_host) ||
                          host == settings.teams_cloud_host;
  if (!teams_host) return std::nullopt;
  return *url;
}

// Reads a composite reply of exactly two results, the note first and its link second. Both must
// have been created, since a note without its link is only half of the action; the reference is
// the note's id alone.
ReplyReading salesforce_note(const Json& reply) {
  if (!reply.is_object()) return {};
  auto composite = reply.find("compositeResponse");
  if (composite == reply.end() || !composite->is_array() || composite->size() != 2) return {};
  const Json& note = (*composite)[0];
  const Json& link = (*composite)[1];
  const std::string* note_ref = base::json::find_text(note, "referenceId");
  const std::string* link_ref = base::json::find_text(link, "referenceId");
  if (!note_ref || *note_ref != "note" || !link_ref || *link_ref != "link") return {};
  // The size check above rules out an empty array, for which salesforce_all_created would answer
  // true.
  if (!crm::salesforce_all_created(*composite)) return {};
  // The link's id is checked but not kept.
  if (!link.contains("body") || !crm::salesforce_created_id(link["body"], "06A")) return {};
  if (!note.contains("body")) return {};
  auto id = crm::salesforce_created_id(note["body"], "069");
  if (!id) return {};
  return with(std::move(id));
}

}  // namespace

bool is_plain_id(std::string_view text) {
  return !text.empty() && text.size() <= 256 && all_of(text, "_-");
}

bool is_whatsapp_message_id(std::string_view text) {
  return !text.empty() && text.size() <= 512 && all_of(text, "_-.:+=/");
}

Outcome unknown_outcome() {
  return Outcome{.status = "unknown", .reference = std::nullopt};
}

// A body that is not JSON gives the same empty reading as one that parses but lacks the expected
// members.
ReplyReading reply_reference(const ReplyKind& kind, std::string_view body, const ReplySettings& settings) {
  auto parsed = base::json::parse(body);
  if (!parsed) return {};
  const Json& reply = *parsed;
  using K = ReplyKind::Kind;
  switch (kind.kind) {
    case K::telegram: {
      if (!reply.is_object()) return {};
      auto delivered = reply.find("ok");
      auto result = reply.find("result");
      if (delivered == reply.end() || !delivered->is_boolean() || !delivered->get<bool>() ||
          result == reply.end() || !result->is_object()) {
        return {};
      }
      auto id = result->find("message_id");
      if (id == result->end() || !id->is_number_integer()) return {};
      // nlohmann::json stores a parsed non-negative integer as unsigned, so 42 takes this branch
      // and -42 the signed one below. Zero and negative ids are refused.
      if (id->is_number_unsigned()) {
        if (id->get<std::uint64_t>() == 0) return {};
        return with(std::to_string(id->get<std::uint64_t>()));
      }
      if (id->get<std::int64_t>() <= 0) return {};
      return with(std::to_string(id->get<std::int64_t>()));
    }
    case K::calendar: {
      const std::string* id = base::json::find_text(reply, "id");
      // The id must be the one held in the ReplyKind; another well-formed id does not prove that
      // this event was created.
      if (!id || *id != kind.event_id) return {};
      return with(*id);
    }
    case K::gmail: {
      const std::string* id = base::json::find_text(reply, "id");
      if (!id || !is_plain_id(*id)) return {};
      return with(*id);
    }
    case K::docs: {
      const std::string* mime = base::json::find_text(reply, "mimeType");
      const std::string* id = base::json::find_text(reply, "id");
      if (!mime || *mime != "application/vnd.google-apps.document" || !id || !is_plain_id(*id)) return {};
      return with(settings.google_docs + "/document/d/" + *id + "/edit");
    }
    case K::whatsapp: {
      if (!reply.is_object()) return {};
      auto messages = reply.find("messages");
      // The emptiness test has to come before the [0] below, because indexing a const JSON array
      // past its end is undefined.
      if (messages == reply.end() || !messages->is_array() || messages->empty()) return {};
      const std::string* id = base::json::find_text((*messages)[0], "id");
      if (!id || !is_whatsapp_message_id(*id)) return {};
      return with(*id);
    }
    case K::teams: {
      const std::string* id = base::json::find_text(reply, "id");
      if (!id || !integrations::ascii_digits(*id, 1, 64)) return {};
      // The numeric id proves delivery, and the link is optional: an unusable webUrl still gives a
      // read reply, just without a reference.
      return with(teams_link(reply, settings));
    }
    case K::google_chat: {
      const std::string* name = base::json::find_text(reply, "name");
      const std::string prefix = kind.space + "/messages/";
      // An empty space would leave the bare prefix "/messages/", tied to no conversation, so it is
      // refused.
      if (!name || kind.space.empty() || !name->starts_with(prefix)) return {};
      const std::string_view rest = std::string_view(*name).substr(prefix.size());
      if (rest.size() > 256 || !all_of(rest, "._-")) return {};
      return with(*name);
    }
    case K::hubspot: {
      const std::string* id = base::json::find_text(reply, "id");
      if (!id || !integrations::ascii_digits(*id, 1, 32)) return {};
      return with(*id);
    }
    case K::salesforce_task: {
      auto id = crm::salesforce_created_id(reply, "00T");
      if (!id) return {};
      return with(std::move(id));
    }
    case K::salesforce_note:
      return salesforce_note(reply);
    case K::slack:
    case K::jira_create:
    case K::jira_comment:
      return {};  // read by their own providers
  }
  return {};
}

}  // namespace corvalune::integrations::providers

namespace corvalune::integrations::providers::crm {

// Demands all three members: a reply without "errors" is refused just like one with a non-empty
// list. The end() tests stand before each dereference and rely on short-circuit evaluation.
std::optional<std::string> salesforce_created_id(const nlohmann::json& value, std::string_view prefix) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  auto success = value.find("success");
  auto errors = value.find("errors");
  if (id == value.end() || !id->is_string() || success == value.end() || !success->is_boolean() ||
      !success->get<bool>() || errors == value.end() || !errors->is_array() || !errors->empty()) {
    return std::nullopt;
  }
  const std::string& text = id->get_ref<const std::string&>();
  // The prefix counts towards the length and is case-sensitive: "00T" needs 12 or 15 more
  // characters.
  if ((text.size() != 15 && text.size() != 18) || !text.starts_with(prefix)) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c); }))
    return std::nullopt;
  return text;
}

bool salesforce_all_created(const nlohmann::json& entries) {
  if (!entries.is_array()) return false;
  return std::all_of(entries.begin(), entries.end(), [](const nlohmann::json& entry) {
    if (!entry.is_object()) return false;
    auto status = entry.find("httpStatusCode");
    return status != entry.end() && status->is_number_integer() && !status->is_number_float() &&
           status->get<std::int64_t>() == 201;
  });
}

}  // namespace corvalune::integrations::providers::crm
