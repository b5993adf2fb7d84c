/*
 * Finds web addresses in free text and decides which of them count as meeting links. parse_web_url
 * is the base: it splits and normalizes an http or https address much as a browser does, and the
 * other public functions rest on it. meeting_link accepts any https address without credentials,
 * is_known_meeting_link adds the list of services, and find_meeting_link applies both to each
 * candidate in a text. strip_meeting_links removes words by that same search, so a word in which a
 * link is found is also one that goes. Failure is an empty optional or false, without a reason.
 */
#include "calendar/links.h"

#include <array>
#include <utility>
#include <vector>

#include <unicode/uidna.h>

#include "base/text.h"

namespace corvalune::calendar {
namespace {

// The eight online-meeting services whose links "join" may open, in a fixed order.
constexpr std::array<std::string_view, 8> kMeetingHosts = {
    "meet.google.com", "zoom.us",     "teams.microsoft.com", "teams.live.com",
    "webex.com",       "whereby.com", "meet.jit.si",         "gotomeeting.com"};

// The three sets act in different places: this one is trimmed from both ends, the sentence marks
// only from the tail of a second candidate, and the word separators cut a word anywhere.
constexpr std::string_view kLinkPunctuation = "\"'(),;<>[]{}";
constexpr std::string_view kSentencePunctuation = "!.:?";
constexpr std::string_view kWordSeparators = "\"'()<>[]{}";

// Only `text` is lowered, so `prefix` has to be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (base::ascii_lower(text[i]) != prefix[i]) return false;
  return true;
}

// `extra` names the further characters to escape in one part of an address. No caller lists "%",
// so escapes already present are not doubled: "a b%20" becomes "a%20b%20". Non-ASCII text is
// escaped byte by byte, "é" as "%C3%A9".
void percent_encode_into(std::string& out, std::string_view text, std::string_view extra) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F || extra.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Brings a host to the one ASCII spelling that later comparisons rely on: "Zoom.US" becomes
// "zoom.us", and international names take their "xn--" form.
std::optional<std::string> domain_to_ascii(const std::string& host) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna =
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  if (U_FAILURE(status)) return std::nullopt;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::array<char, 512> buffer{};
  const std::int32_t length =
      uidna_nameToASCII_UTF8(idna, host.data(), static_cast<std::int32_t>(host.size()), buffer.data(),
                             buffer.size(), &info, &status);
  // Closed before the result is judged, so no later return can leak the handle.
  uidna_close(idna);
  // Hyphen placement and label length are not errors for web addresses.
  const std::uint32_t ignored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_EMPTY_LABEL;
  // A longer result sets a failing status, but one of exactly 512 bytes raises just a warning that
  // U_FAILURE lets pass, hence the separate length test.
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0 || length <= 0 ||
      static_cast<std::size_t>(length) >= buffer.size())
    return std::nullopt;
  std::string ascii(buffer.data(), static_cast<std::size_t>(length));
  // The host was percent-decoded before it came here, so it may now hold characters that delimit
  // an address. "a%2Fb" arrives as "a/b" and is refused; written into the serialized address, it
  // would be read as host "a" with a path.
  for (char c : ascii) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F ||
        std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
      return std::nullopt;
  }
  return ascii;
}

// The dot before the entry is required: "eu.webex.com" matches "webex.com", but "mywebex.com" does
// not.
bool host_matches(std::string_view host, std::string_view entry) {
  if (host == entry) return true;
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

// The host is compared whole, not by suffix as for the listed services, and one trailing slash on
// the path is ignored.
bool is_scheduling_redirect(const WebUrl& url) {
  if (url.host != "calendly.com" && url.host != "www.calendly.com") return false;
  std::string_view path = url.path;
  if (path.ends_with('/')) path.remove_suffix(1);
  constexpr std::string_view kPrefix = "/events/";
  constexpr std::string_view kSuffix = "/google_meet";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return false;
  const std::string_view id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  return !id.empty() && id.find('/') == std::string_view::npos;
}

std::string_view trim_chars(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// White space and link punctuation trimmed from both ends, repeatedly.
std::string_view trim_link(std::string_view text) {
  // One pass is not enough where the two kinds alternate: "( <x> )" loses the round brackets in
  // the first and the spaces and angle brackets in the second. The loop ends because each further
  // pass must shorten the text.
  for (;;) {
    std::string_view next = trim_chars(base::trim(text), kLinkPunctuation);
    if (next.size() == text.size()) return next;
    text = next;
  }
}

// The two candidates of one piece of a word: trimmed, then without trailing sentence punctuation.
std::vector<std::string> candidates_of(std::string_view piece) {
  std::vector<std::string> out;
  const std::string_view first = trim_link(piece);
  if (first.empty()) return out;
  out.emplace_back(first);
  std::string_view second = first;
  while (!second.empty() && kSentencePunctuation.find(second.back()) != std::string_view::npos)
    second.remove_suffix(1);
  // Dropping the sentence mark can expose more punctuation: "(a/b)." is first trimmed to "a/b)."
  // and then to "a/b)", and this second trim gives "a/b". The longer form is still tried first, as
  // the mark may belong to the address.
  second = trim_link(second);
  if (!second.empty() && second != first) out.emplace_back(second);
  return out;
}

// Splits at Unicode white space and at the given ASCII separators; empty pieces are skipped.
std::vector<std::string> split_words(std::string_view text, std::string_view separators) {
  std::vector<std::string> words;
  std::string current;
  for (char32_t scalar : base::decode_utf8(text)) {
    if (base::is_white_space(scalar) ||
        (scalar < 0x80 && separators.find(static_cast<char>(scalar)) != std::string_view::npos)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has no specified content, so it is emptied before the next word is
      // collected.
      current.clear();
    } else {
      current += base::encode_utf8(std::u32string_view(&scalar, 1));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::optional<std::string> meeting_link_in_word(std::string_view word) {
  // An unquoted attribute value stays in one piece with its name, because "=" is not among the
  // word separators.
  if (word.size() >= 5 && word.starts_with("href=")) word.remove_prefix(5);
  for (const std::string& candidate : candidates_of(word)) {
    const bool secure = starts_with_ci(candidate, "https://");
    // Read as a bare host only when it starts like one: "//host/…" is the tail of some other address.
    if (!secure && !base::is_ascii_alnum(candidate.front())) continue;
    // A plain http address gets the prefix as well. It then parses with "http" as its host, which
    // is on no list, so it is refused and not upgraded.
    const std::string full = secure ? candidate : "https://" + candidate;
    const auto link = meeting_link(full);
    if (!link) continue;
    if (is_known_meeting_link(*link)) return link;
  }
  return std::nullopt;
}

// Whether a piece of a word starts with a scheme other than http(s) ("javascript:", "data:", "mailto:");
// a host followed by a port number is not one.
bool has_other_scheme(std::string_view piece) {
  if (piece.size() >= 5 && piece.starts_with("href=")) piece.remove_prefix(5);
  piece = trim_link(piece);
  if (piece.empty() || !base::is_ascii_alpha(piece.front())) return false;
  std::size_t end = 1;
  while (end < piece.size() &&
         (base::is_ascii_alnum(piece[end]) || piece[end] == '+' || piece[end] == '-' || piece[end] == '.'))
    ++end;
  if (end == piece.size() || piece[end] != ':') return false;
  if (end + 1 < piece.size() && piece[end + 1] >= '0' && piece[end + 1] <= '9') return false;
  const std::string scheme = base::ascii_lower(piece.substr(0, end));
  return scheme != "http" && scheme != "https";
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks inside are dropped.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !base::is_ascii_alpha(text[0])) return std::nullopt;
  WebUrl url;
  url.scheme = base::ascii_lower(std::string_view(text).substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::size_t at = colon + 1;
  while (at < text.size() && (text[at] == '/' || text[at] == '\\')) ++at;
  // The authority is cut off before "@" and ":" are looked for, so those characters in a path or
  // query cannot be taken for credentials or a port.
  const std::size_t authority_end = text.find_first_of("/\\?#", at);
  std::string_view authority = std::string_view(text).substr(
      at, authority_end == std::string::npos ? std::string::npos : authority_end - at);
  std::string_view rest =
      authority_end == std::string::npos ? std::string_view() : std::string_view(text).substr(authority_end);

  // The host follows the last "@": in "a@b@c" it is "c". Credentials do not fail the parse but are
  // recorded, and meeting_link and is_known_meeting_link refuse the address for them.
  if (const std::size_t last_at = authority.rfind('@'); last_at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, last_at);
    url.has_credentials = !userinfo.empty() && userinfo != ":";
    authority.remove_prefix(last_at + 1);
  }
  std::string_view host_text = authority;
  std::string_view port_text;
  // A bracketed IPv6 host contains colons itself, so its port is looked for only after the closing
  // bracket.
  if (host_text.starts_with('[')) {
    const std::size_t close = host_text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < host_text.size()) {
      if (host_text[close + 1] != ':') return std::nullopt;
      port_text = host_text.substr(close + 2);
    }
    host_text = host_text.substr(0, close + 1);
    url.host = base::ascii_lower(host_text);
  } else {
    if (const std::size_t port_colon = host_text.rfind(':'); port_colon != std::string_view::npos) {
      port_text = host_text.substr(port_colon + 1);
      host_text = host_text.substr(0, port_colon);
    }
    if (host_text.empty()) return std::nullopt;
    auto ascii = domain_to_ascii(base::percent_decode(host_text));
    if (!ascii) return std::nullopt;
    url.host = std::move(*ascii);
  }
  if (url.host.empty()) return std::nullopt;
  std::string port;
  if (!port_text.empty()) {
    std::uint32_t value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so the value never exceeds 655,359 before it is refused and
      // cannot overflow however long the port text is.
      if (value > 65535) return std::nullopt;
    }
    // A default port is left out, so an https address with ":443" and one without it serialize
    // alike.
    if (!(url.scheme == "https" && value == 443) && !(url.scheme == "http" && value == 80))
      port = std::to_string(value);
  }

  // Path, query and fragment.
  const std::size_t hash = rest.find('#');
  std::string_view fragment_text =
      hash == std::string_view::npos ? std::string_view() : rest.substr(hash + 1);
  const bool has_fragment = hash != std::string_view::npos;
  if (has_fragment) rest = rest.substr(0, hash);
  const std::size_t question = rest.find('?');
  const bool has_query = question != std::string_view::npos;
  std::string_view query_text = has_query ? rest.substr(question + 1) : std::string_view();
  std::string_view path_text = has_query ? rest.substr(0, question) : rest;

  std::vector<std::string> segments;
  std::string segment;
  // Resolves dot segments, also when they are percent-written: "/a/./b/../c" becomes "/a/c", and
  // ".." at the root has nothing to remove. As the last segment a dot form leaves an empty one,
  // which keeps the closing slash: "/a/b/.." becomes "/a/".
  auto finish_segment = [&](bool last) {
    const std::string lowered = base::ascii_lower(segment);
    const bool single = lowered == "." || lowered == "%2e";
    const bool dotdot = lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
    if (dotdot) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (single) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      percent_encode_into(encoded, segment, "\"#<>?`{}");
      segments.push_back(std::move(encoded));
    }
    segment.clear();
  };
  if (!path_text.empty()) {
    path_text.remove_prefix(1);  // the leading slash
    for (char c : path_text) {
      if (c == '/' || c == '\\') {
        finish_segment(false);
      } else {
        segment += c;
      }
    }
    finish_segment(true);
  }
  // Built apart and moved in: GCC 12 at -O2 misreads a literal assigned over the member's old text as
  // an overlapping copy (-Wrestrict).
  std::string path(1, '/');
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) path += '/';
    path += segments[i];
  }
  url.path = std::move(path);

  // Credentials are not written back, and an address without a path gets "/". An empty query or
  // fragment keeps its "?" or "#".
  url.serialized = url.scheme + "://" + url.host + (port.empty() ? "" : ":" + port) + url.path;
  if (has_query) {
    url.serialized += '?';
    percent_encode_into(url.serialized, query_text, "\"#<>'");
  }
  if (has_fragment) {
    url.serialized += '#';
    percent_encode_into(url.serialized, fragment_text, "\"<>`");
  }
  return url;
}

// Returns the normalized address and not the text passed in, so two results can be compared
// directly even if the inputs differed in host case or a default port. The host may be any;
// whether it is a known service is a separate question.
std::optional<std::string> meeting_link(std::string_view text) {
  const std::string_view trimmed = trim_link(text);
  if (!starts_with_ci(trimmed, "https://")) return std::nullopt;
  auto url = parse_web_url(trimmed);
  if (!url || url->scheme != "https" || url->host.empty() || url->has_credentials) return std::nullopt;
  return url->serialized;
}

bool is_known_meeting_link(std::string_view link) {
  auto url = parse_web_url(link);
  if (!url || url->scheme != "https" || url->has_credentials) return false;
  for (std::string_view host : kMeetingHosts)
    if (host_matches(url->host, host)) return true;
  return is_scheduling_redirect(*url);
}

std::optional<std::string> find_meeting_link(std::string_view text) {
  // Splitting happens twice, first at white space and then at quotes and brackets, so that the
  // break below gives up just the rest of one word and the search goes on with the next.
  for (const std::string& word : split_words(text, "")) {
    for (const std::string& piece : split_words(word, kWordSeparators)) {
      if (auto link = meeting_link_in_word(piece)) return link;
      // The rest of a word behind another scheme belongs to that address
      // ("javascript:alert(1)//meet.google.com/…"), not to a meeting link.
      if (has_other_scheme(piece)) break;
    }
  }
  return std::nullopt;
}

std::string strip_meeting_links(std::string_view text, const std::optional<std::string>& join_link) {
  std::optional<std::string> join;
  // Normalized like the candidates it is compared with. If the given link is not a usable https
  // address, only the links of known services are removed.
  if (join_link) join = meeting_link(*join_link);
  std::string out;
  for (const std::string& word : split_words(text, "")) {
    // This finds the known services; the pass below is needed for the meeting's own link on any
    // other host. Either way the whole word goes, with whatever text is attached to the link.
    bool drop = find_meeting_link(word).has_value();
    if (!drop && join) {
      // The word's secure links: its pieces between quotes, brackets and equals signs.
      for (const std::string& piece : split_words(word, "\"'()<>=[]{}")) {
        for (const std::string& candidate : candidates_of(piece)) {
          if (auto link = meeting_link(candidate); link && *link == *join) drop = true;
        }
        if (drop) break;
      }
    }
    if (drop) continue;
    // Words are joined by single spaces, so line breaks and runs of white space in the input are
    // not kept.
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace corvalune::calendar
