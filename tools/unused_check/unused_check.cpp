// unused_check: fails on a function that src/ declares in a header and that no product code calls, only
// tests or nothing at all. It reads the sources as text, the way layer_check does: comments, string and
// character literals and #include lines are dropped, and every identifier is classed by what precedes
// it. An identifier followed by "(" after a type (a name, ">", "*" or "&", possibly through "Class::")
// declares or defines a function; every other occurrence in product code (a call, "&name", a name handed
// on as a callback) uses it. Names are compared without their scope, so two functions of one name count
// as used when either is: the check can miss a dead overload, never report a used one.
//
//   unused_check <allow-list> <tests-dir> <src-dir> [<other product dir> ...]
//
// The allow-list names functions that may stay unused for now, one per line ("#" starts a comment); a
// name on it that is used, or no longer declared, is reported too, so the list only shrinks.
// A function whose header comment says it is there for tests (a seam such as "Waits until idle (tests)")
// is meant to be called by tests only and is not reported.
// Exit status: 0 clean, 1 findings, 2 usage or unreadable input.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Token {
  std::string text;  // an identifier, or one punctuation token ("::", "->", "&&" or a single character)
  int line = 0;
  bool identifier = false;
};

bool ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool ident_char(char c) {
  return ident_start(c) || (c >= '0' && c <= '9');
}

std::vector<Token> tokenize(const std::string& code) {
  std::vector<Token> tokens;
  int line = 1;
  bool line_start = true;
  for (std::size_t i = 0; i < code.size();) {
    const char c = code[i];
    if (c == '\n') {
      ++line;
      line_start = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (line_start && c == '#') {
      // #include and #pragma lines name files, not functions; other directives (macro bodies) are read.
      std::size_t word = i + 1;
      while (word < code.size() && (code[word] == ' ' || code[word] == '\t')) ++word;
      if (code.compare(word, 7, "include") == 0 || code.compare(word, 6, "pragma") == 0) {
        while (i < code.size() && code[i] != '\n') ++i;
        continue;
      }
      ++i;
      line_start = false;
      continue;
    }
    line_start = false;
    if (c == '/' && i + 1 < code.size() && code[i + 1] == '/') {
      while (i < code.size() && code[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < code.size() && code[i + 1] == '*') {
      i += 2;
      while (i + 1 < code.size() && !(code[i] == '*' && code[i + 1] == '/')) {
        if (code[i] == '\n') ++line;
        ++i;
      }
      i += 2;
      continue;
    }
    if (c == 'R' && i + 1 < code.size() && code[i + 1] == '"' && (i == 0 || !ident_char(code[i - 1]))) {
      // A raw string: R"delim( ... )delim"
      const std::size_t open = code.find('(', i + 2);
      if (open != std::string::npos) {
        std::string end = ")";
        end.append(code, i + 2, open - i - 2);
        end += '"';
        const std::size_t close = code.find(end, open);
        const std::size_t stop = close == std::string::npos ? code.size() : close + end.size();
        line += static_cast<int>(
            std::count(code.begin() + static_cast<long>(i), code.begin() + static_cast<long>(stop), '\n'));
        i = stop;
        continue;
      }
    }
    if (c == '"' || c == '\'') {
      // A character literal only where a digit separator (1'000) cannot be.
      if (c == '\'' && i > 0 && ident_char(code[i - 1])) {
        ++i;
        continue;
      }
      ++i;
      while (i < code.size() && code[i] != c && code[i] != '\n') {
        if (code[i] == '\\') ++i;
        ++i;
      }
      ++i;
      continue;
    }
    if (ident_start(c)) {
      std::size_t end = i;
      while (end < code.size() && ident_char(code[end])) ++end;
      tokens.push_back({code.substr(i, end - i), line, true});
      i = end;
      continue;
    }
    if (c >= '0' && c <= '9') {
      while (i < code.size() && (ident_char(code[i]) || code[i] == '.' || code[i] == '\'')) ++i;
      tokens.push_back({"0", line, false});
      continue;
    }
    const std::string_view rest(code.data() + i, code.size() - i);
    for (std::string_view two : {"::", "->", "&&", "||"}) {
      if (rest.starts_with(two)) {
        tokens.push_back({std::string(two), line, false});
        i += 2;
        goto next;
      }
    }
    tokens.push_back({std::string(1, c), line, false});
    ++i;
  next:;
  }
  return tokens;
}

// Words after which a name is an expression, not a declared function.
const std::set<std::string_view> kExpressionWords = {
    "return", "co_return", "co_await",      "co_yield", "throw",   "case",   "else",
    "do",     "new",       "delete",        "sizeof",   "alignof", "typeid", "not",
    "and",    "or",        "goto",          "decltype", "if",      "while",  "for",
    "switch", "catch",     "static_assert", "noexcept", "requires"};

// Whether the token before `at` (skipping "Scope::" qualifiers) puts a type before the name.
bool declares(const std::vector<Token>& tokens, std::size_t at) {
  std::size_t before = at;
  while (before >= 2 && tokens[before - 1].text == "::" && tokens[before - 2].identifier) before -= 2;
  if (before == 0) return false;
  const Token& previous = tokens[before - 1];
  if (previous.identifier) return !kExpressionWords.contains(previous.text);
  return previous.text == ">" || previous.text == "*" || previous.text == "&";
}

// Whether the "{" at `at` opens a namespace, class, struct, union, enum or extern block: one of those
// words comes after the previous statement and before any ")" (a ")" first means a function body, a
// lambda or a control statement). The word's line is kept in `line`.
bool opens_scope(const std::vector<Token>& tokens, std::size_t at, int& line) {
  for (std::size_t i = at; i-- > 0;) {
    const std::string& text = tokens[i].text;
    if (text == ";" || text == "{" || text == "}" || text == ")") return false;
    if (text == "namespace" || text == "class" || text == "struct" || text == "union" || text == "enum" ||
        text == "extern") {
      line = tokens[i].line;
      // A template's parameters come before the word: the comment sits above the template line.
      for (std::size_t j = i; j-- > 0 && tokens[j].line >= line - 1;) {
        if (tokens[j].text == "template") line = tokens[j].line;
        if (tokens[j].text == ";" || tokens[j].text == "{" || tokens[j].text == "}") break;
      }
      return true;
    }
  }
  return false;
}

// Whether the comment above the declaration at `line` (the comment lines right above it, or one on the
// line itself) says it is there for tests.
bool marked_for_tests(const std::vector<std::string>& lines, int line) {
  auto mentions_tests = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto comment = text.find("//");
    return comment != std::string::npos && text.find("test", comment) != std::string::npos;
  };
  if (line < 1 || static_cast<std::size_t>(line) > lines.size()) return false;
  if (mentions_tests(lines[static_cast<std::size_t>(line) - 1])) return true;
  // Declarations written one after another share the comment above the first of them.
  bool in_comment = false;
  for (int above = line - 1; above >= 1; --above) {
    const std::string& text = lines[static_cast<std::size_t>(above) - 1];
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) break;
    const bool comment = text.compare(first, 2, "//") == 0;
    if (!comment && (in_comment || text.find_last_not_of(" \t") == std::string::npos ||
                     text[text.find_last_not_of(" \t")] != ';'))
      break;
    in_comment = comment;
    if (comment && mentions_tests(text)) return true;
  }
  return false;
}

struct Site {
  std::string file;
  int line = 0;
};

struct Counts {
  std::vector<Site> declared_in_headers;  // under the checked src/, at namespace or class level
  bool test_seam = false;                 // a header declaration whose comment says it serves tests
  bool declared = false;                  // anywhere in product code
  int used = 0;                           // in product code
  bool in_tests = false;
};

std::vector<fs::path> sources(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const auto ext = it->path().extension();
    if (it->is_regular_file() && (ext == ".h" || ext == ".cpp" || ext == ".hpp" || ext == ".cc"))
      found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool read(const fs::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  text = buffer.str();
  return true;
}

bool skipped_name(const std::string& name) {
  return name == "main" || name == "operator" || name.starts_with("TEST");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: unused_check <allow-list> <tests-dir> <src-dir> [<other product dir> ...]\n");
    return 2;
  }
  const fs::path allow_path = argv[1];
  const fs::path tests_root = argv[2];
  const fs::path src_root = argv[3];
  std::vector<fs::path> product_roots;
  for (int i = 3; i < argc; ++i) product_roots.push_back(argv[i]);
  for (const auto& root : product_roots) {
    if (!fs::is_directory(root)) {
      std::fprintf(stderr, "unused_check: %s is not a folder\n", root.string().c_str());
      return 2;
    }
  }

  std::map<std::string, std::size_t> allowed;  // name -> line in the allow-list
  {
    std::string text;
    if (!read(allow_path, text)) {
      std::fprintf(stderr, "unused_check: cannot read %s\n", allow_path.string().c_str());
      return 2;
    }
    std::istringstream lines(text);
    std::string line;
    std::size_t number = 0;
    while (std::getline(lines, line)) {
      ++number;
      line = line.substr(0, line.find('#'));
      const auto first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos) continue;
      const auto last = line.find_last_not_of(" \t\r");
      allowed.emplace(line.substr(first, last - first + 1), number);
    }
  }

  std::map<std::string, Counts> names;
  for (std::size_t r = 0; r < product_roots.size(); ++r) {
    for (const auto& path : sources(product_roots[r])) {
      std::string text;
      if (!read(path, text)) {
        std::fprintf(stderr, "unused_check: cannot read %s\n", path.string().c_str());
        return 2;
      }
      const bool checked_header = r == 0 && path.extension() != ".cpp" && path.extension() != ".cc";
      std::vector<std::string> lines;
      {
        std::istringstream split(text);
        for (std::string line; std::getline(split, line);) lines.push_back(line);
      }
      const auto tokens = tokenize(text);
      // Each open "{": whether it opens a scope or a body (or initialiser), and whether it is a class
      // that its comment gives to tests (so are its members).
      struct Brace {
        bool scope = false;
        bool for_tests = false;
      };
      std::vector<Brace> braces;
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        if (token.text == "{") {
          int line = 0;
          const bool scope = opens_scope(tokens, i, line);
          const bool inherited = !braces.empty() && braces.back().for_tests;
          braces.push_back({scope, inherited || (scope && marked_for_tests(lines, line))});
        }
        if (token.text == "}" && !braces.empty()) braces.pop_back();
        if (!token.identifier) continue;
        const bool call_shape = i + 1 < tokens.size() && tokens[i + 1].text == "(";
        const bool destructor = i > 0 && tokens[i - 1].text == "~";
        if (call_shape && !destructor && declares(tokens, i)) {
          Counts& counts = names[token.text];
          counts.declared = true;
          const bool at_scope =
              std::all_of(braces.begin(), braces.end(), [](const Brace& brace) { return brace.scope; });
          if (checked_header && at_scope) {
            counts.declared_in_headers.push_back({path.string(), token.line});
            if ((!braces.empty() && braces.back().for_tests) || marked_for_tests(lines, token.line))
              counts.test_seam = true;
          }
          continue;
        }
        auto found = names.find(token.text);
        if (found == names.end()) found = names.emplace(token.text, Counts{}).first;
        ++found->second.used;
      }
    }
  }
  for (const auto& path : sources(tests_root)) {
    std::string text;
    if (!read(path, text)) continue;
    for (const Token& token : tokenize(text)) {
      if (!token.identifier) continue;
      if (auto found = names.find(token.text); found != names.end()) found->second.in_tests = true;
    }
  }

  int findings = 0;
  for (const auto& [name, counts] : names) {
    // A seam for tests stays while tests call it.
    if (counts.declared_in_headers.empty() || counts.used > 0 || (counts.test_seam && counts.in_tests) ||
        skipped_name(name))
      continue;
    if (allowed.contains(name)) continue;
    const Site& site = counts.declared_in_headers.front();
    std::printf("%s:%d: %s is called %s\n", site.file.c_str(), site.line, name.c_str(),
                counts.in_tests ? "only by tests" : "nowhere");
    ++findings;
  }
  for (const auto& [name, line] : allowed) {
    const auto found = names.find(name);
    if (found == names.end() || found->second.declared_in_headers.empty()) {
      std::printf("%s:%zu: %s is allowed but no longer declared; remove it from the list\n",
                  allow_path.filename().string().c_str(), line, name.c_str());
      ++findings;
    } else if (found->second.used > 0) {
      std::printf("%s:%zu: %s is allowed but is called now; remove it from the list\n",
                  allow_path.filename().string().c_str(), line, name.c_str());
      ++findings;
    }
  }
  if (findings > 0) {
    std::printf("%d finding%s: remove what no caller needs, or call it from the product\n", findings,
                findings == 1 ? "" : "s");
    return 1;
  }
  return 0;
}
