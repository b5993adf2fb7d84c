// unused_check: fails on a function that src/ declares in a header, or that the product's JavaScript
// declares, and that no product code calls: only tests, nothing at all, or only other functions that are
// themselves unused. It reads the sources as text, the way layer_check does: comments, string and
// character literals and #include lines are dropped, and every identifier is classed by what precedes
// it. In C++ an identifier followed by "(" after a type (a name, ">", "*" or "&", possibly through
// "Class::") declares or defines a function; in JavaScript "function name(" and "const name = (...) =>"
// (or "= function", "= x =>", with let or var) do. Every other occurrence in product code (a call,
// "&name", a name handed on as a callback) uses it, on behalf of the function whose definition holds it,
// or of no function (a namespace-level initialiser, a module's top level). A function is in use when some
// occurrence outside every function uses it, or one inside a function in use: a helper whose only caller
// is itself unused is reported with it. A C++ function that no checked header declares (a source's own
// helper, a program's entry point, a callback a library calls by its symbol) counts as in use; the
// compiler reports the unused ones of those that it can. Names are compared without their scope, and
// each language on its own, so two functions of one name count as used when either is: the check can
// miss a dead overload, never report a used one.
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
#include <tuple>
#include <utility>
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

// At `i`, a `//` or `/* */` comment (the same in C++ and JavaScript) is stepped over, counting the lines a
// block comment spans; false when none starts there. A line comment stops before its new line.
bool skip_comment(const std::string& code, std::size_t& i, int& line) {
  if (code[i] != '/' || i + 1 >= code.size()) return false;
  if (code[i + 1] == '/') {
    while (i < code.size() && code[i] != '\n') ++i;
    return true;
  }
  if (code[i + 1] != '*') return false;
  i += 2;
  while (i + 1 < code.size() && !(code[i] == '*' && code[i + 1] == '/')) {
    if (code[i] == '\n') ++line;
    ++i;
  }
  i += 2;
  return true;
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
    if (skip_comment(code, i, line)) continue;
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

bool js_ident_start(char c) {
  return ident_start(c) || c == '$';
}
bool js_ident_char(char c) {
  return ident_char(c) || c == '$';
}

// Words after which a "/" starts a regular expression rather than dividing.
const std::set<std::string_view> kJsRegexAfter = {"return", "typeof",     "case",  "do",     "else",
                                                  "in",     "of",         "new",   "delete", "void",
                                                  "throw",  "instanceof", "yield", "await"};

// JavaScript as tokens: comments, strings, the text of template literals (not the code of their
// "${...}") and regular expression literals are dropped.
std::vector<Token> tokenize_js(const std::string& code) {
  std::vector<Token> tokens;
  int line = 1;
  int braces = 0;
  std::vector<int> templates;  // for each "${" being read, the brace depth at which it ends
  std::size_t i = 0;
  // Reads template text from `i` (just inside a "`" or after a "${...}"): up to its end, or to a "${",
  // whose code is then read as tokens.
  auto template_text = [&]() {
    while (i < code.size()) {
      const char c = code[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '\n') ++line;
      if (c == '`') {
        ++i;
        return;
      }
      if (c == '$' && i + 1 < code.size() && code[i + 1] == '{') {
        i += 2;
        templates.push_back(braces);
        return;
      }
      ++i;
    }
  };
  while (i < code.size()) {
    const char c = code[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (skip_comment(code, i, line)) continue;
    if (c == '/') {
      const Token* previous = tokens.empty() ? nullptr : &tokens.back();
      const bool divides =
          previous != nullptr && (previous->identifier ? !kJsRegexAfter.contains(previous->text)
                                                       : previous->text == ")" || previous->text == "]" ||
                                                             previous->text == "}" || previous->text == "0");
      if (!divides) {
        bool in_class = false;
        for (++i; i < code.size() && code[i] != '\n'; ++i) {
          if (code[i] == '\\') {
            ++i;
          } else if (code[i] == '[') {
            in_class = true;
          } else if (code[i] == ']') {
            in_class = false;
          } else if (code[i] == '/' && !in_class) {
            break;
          }
        }
        ++i;
        while (i < code.size() && js_ident_char(code[i])) ++i;  // its flags
        tokens.push_back({"0", line, false});
        continue;
      }
    }
    if (c == '"' || c == '\'') {
      ++i;
      while (i < code.size() && code[i] != c && code[i] != '\n') {
        if (code[i] == '\\') ++i;
        ++i;
      }
      ++i;
      tokens.push_back({"0", line, false});
      continue;
    }
    if (c == '`') {
      ++i;
      template_text();
      tokens.push_back({"0", line, false});
      continue;
    }
    if (js_ident_start(c)) {
      std::size_t end = i;
      while (end < code.size() && js_ident_char(code[end])) ++end;
      tokens.push_back({code.substr(i, end - i), line, true});
      i = end;
      continue;
    }
    if (c >= '0' && c <= '9') {
      while (i < code.size() && (js_ident_char(code[i]) || code[i] == '.')) ++i;
      tokens.push_back({"0", line, false});
      continue;
    }
    if (c == '{') ++braces;
    if (c == '}') {
      if (!templates.empty() && templates.back() == braces) {
        // The end of a template's "${...}": its text goes on.
        templates.pop_back();
        ++i;
        template_text();
        continue;
      }
      --braces;
    }
    const std::string_view rest(code.data() + i, code.size() - i);
    bool matched = false;
    for (std::string_view several : {"...", "=>", "?.", "&&", "||", "??", "==", "!="}) {
      if (rest.starts_with(several)) {
        tokens.push_back({std::string(several), line, false});
        i += several.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    tokens.push_back({std::string(1, c), line, false});
    ++i;
  }
  return tokens;
}

// The index of the bracket that closes the one at `open` ("(", "[" or "{"); the last index when none does.
std::size_t closing(const std::vector<Token>& tokens, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < tokens.size(); ++i) {
    const std::string& text = tokens[i].text;
    if (text == "(" || text == "[" || text == "{") ++depth;
    if (text == ")" || text == "]" || text == "}") {
      if (--depth == 0) return i;
    }
  }
  return tokens.empty() ? 0 : tokens.size() - 1;
}

// Where the C++ function declared by the name at `at` (followed by its parameters) ends: the ";" of a
// declaration, or the "}" of its body; a constructor's member initialisers belong to it.
std::size_t cpp_extent(const std::vector<Token>& tokens, std::size_t at) {
  std::size_t i = closing(tokens, at + 1) + 1;
  bool initialisers = false;
  while (i < tokens.size()) {
    const std::string& text = tokens[i].text;
    if (text == "(" || text == "[") {
      i = closing(tokens, i) + 1;
      continue;
    }
    if (text == ";") return i;
    if (text == "}" || text == ")" || text == "]") return i - 1;
    if (text == ":") initialisers = true;
    if (text == "{") {
      const Token& previous = tokens[i - 1];
      // A member initialised with braces, "member_{value}", is not the body.
      if (initialisers && (previous.identifier || previous.text == ">")) {
        i = closing(tokens, i) + 1;
        continue;
      }
      return closing(tokens, i);
    }
    ++i;
  }
  return tokens.size() - 1;
}

// Whether the tokens at `at` declare a JavaScript function: "function name(" as a statement, or
// "const name = " (let, var) followed by "function", "(...) =>" or "x =>", each possibly after "async".
// Sets `name` to the index of its name and `end` to its last token.
bool js_declaration(const std::vector<Token>& tokens, std::size_t at, std::size_t& name, std::size_t& end) {
  const auto text = [&](std::size_t i) -> const std::string& {
    static const std::string none;
    return i < tokens.size() ? tokens[i].text : none;
  };
  const auto identifier = [&](std::size_t i) { return i < tokens.size() && tokens[i].identifier; };
  if (text(at) == "function") {
    // A statement: a function written as a value ("return function name() {", a callback) is used
    // where it is written, and its name is its own.
    std::size_t before = at;
    if (before > 0 && text(before - 1) == "async") --before;
    if (before > 0 && text(before - 1) == "export") --before;
    if (before > 0 && text(before - 1) != ";" && text(before - 1) != "{" && text(before - 1) != "}")
      return false;
    std::size_t i = at + 1;
    if (text(i) == "*") ++i;
    if (!identifier(i) || text(i + 1) != "(") return false;
    name = i;
    const std::size_t body = closing(tokens, i + 1) + 1;
    end = text(body) == "{" ? closing(tokens, body) : body;
    return true;
  }
  if (text(at) != "const" && text(at) != "let" && text(at) != "var") return false;
  if (!identifier(at + 1) || text(at + 2) != "=") return false;
  std::size_t value = at + 3;
  if (text(value) == "async" &&
      (text(value + 1) == "(" || text(value + 1) == "function" || identifier(value + 1)))
    ++value;
  const bool function = text(value) == "function" ||
                        (text(value) == "(" && text(closing(tokens, value) + 1) == "=>") ||
                        (identifier(value) && text(value + 1) == "=>");
  if (!function) return false;
  name = at + 1;
  // The initialiser runs to the "," or ";" that ends the declaration, or to the bracket that closes
  // around it.
  int depth = 0;
  for (std::size_t i = value; i < tokens.size(); ++i) {
    const std::string& each = tokens[i].text;
    if (each == "(" || each == "[" || each == "{") ++depth;
    if (each == ")" || each == "]" || each == "}") {
      if (depth == 0) {
        end = i - 1;
        return true;
      }
      --depth;
    }
    if (depth == 0 && (each == ";" || each == ",")) {
      end = i;
      return true;
    }
  }
  end = tokens.size() - 1;
  return true;
}

// Words after which a name is an expression, not a declared function.
const std::set<std::string_view> kExpressionWords = {
    "return", "co_return", "co_await",      "co_yield", "throw",   "case",   "else",
    "do",     "new",       "delete",        "sizeof",   "alignof", "typeid", "not",
    "and",    "or",        "goto",          "decltype", "if",      "while",  "for",
    "switch", "catch",     "static_assert", "noexcept", "requires"};

// Whether the token before `at` (skipping "Scope::" qualifiers) puts a type before the name.
bool declares(const std::vector<Token>& tokens, std::size_t at) {
  // A constructor defined out of line, "Class::Class(".
  if (at >= 2 && tokens[at - 1].text == "::" && tokens[at - 2].text == tokens[at].text) return true;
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
    if (comment == std::string::npos) return false;
    // "test" opening a word ("tests", "testing"), not the same letters inside one ("latest").
    for (auto at = text.find("test", comment); at != std::string::npos; at = text.find("test", at + 1)) {
      if (!std::isalnum(static_cast<unsigned char>(text[at - 1]))) return true;
    }
    return false;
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
  std::vector<Site> declared_in_headers;  // checked: under the checked src/, at namespace or class level
                                          // (C++), or anywhere in product code (JavaScript)
  bool test_seam = false;                 // a header declaration whose comment says it serves tests
  bool declared = false;                  // anywhere in product code
  int used = 0;                           // in product code
  bool used_outside_functions = false;    // in product code outside every function's definition
  std::set<std::string> callers;          // the functions whose definitions use it in product code
  bool in_tests = false;
};

enum class Language { cpp, js };

// What one language's product code declares and uses, by name.
using Names = std::map<std::string, Counts>;

std::vector<fs::path> sources(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (it->is_directory() && it->path().filename() == "node_modules") {
      it.disable_recursion_pending();
      continue;
    }
    const auto ext = it->path().extension();
    if (it->is_regular_file() &&
        (ext == ".h" || ext == ".cpp" || ext == ".hpp" || ext == ".cc" || ext == ".js" || ext == ".mjs"))
      found.push_back(it->path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

Language language_of(const fs::path& path) {
  const auto ext = path.extension();
  return ext == ".js" || ext == ".mjs" ? Language::js : Language::cpp;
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

// The function whose definition holds each token, as a stack of [name, last token] spans.
struct Owners {
  std::vector<std::pair<std::string, std::size_t>> open;
  const std::string& at(std::size_t index) {
    static const std::string none;
    while (!open.empty() && open.back().second < index) open.pop_back();
    return open.empty() ? none : open.back().first;
  }
};

void count_use(Names& names, const std::string& name, const std::string& owner) {
  auto found = names.find(name);
  if (found == names.end()) found = names.emplace(name, Counts{}).first;
  ++found->second.used;
  if (owner.empty()) {
    found->second.used_outside_functions = true;
  } else {
    found->second.callers.insert(owner);
  }
}

void read_cpp(Names& names, const fs::path& path, const std::string& text, bool checked) {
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
  Owners owners;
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
    const std::string& owner = owners.at(i);
    const bool call_shape = i + 1 < tokens.size() && tokens[i + 1].text == "(";
    const bool destructor = i > 0 && tokens[i - 1].text == "~";
    if (call_shape && !destructor && declares(tokens, i)) {
      Counts& counts = names[token.text];
      counts.declared = true;
      const bool at_scope =
          std::all_of(braces.begin(), braces.end(), [](const Brace& brace) { return brace.scope; });
      if (at_scope) {
        // What its parameters, initialisers and body use, it uses.
        owners.open.emplace_back(token.text, cpp_extent(tokens, i));
        if (checked) {
          counts.declared_in_headers.push_back({path.string(), token.line});
          if ((!braces.empty() && braces.back().for_tests) || marked_for_tests(lines, token.line))
            counts.test_seam = true;
        }
      }
      continue;
    }
    count_use(names, token.text, owner);
  }
}

void read_js(Names& names, const fs::path& path, const std::string& text) {
  const auto tokens = tokenize_js(text);
  Owners owners;
  std::set<std::size_t> declaring;  // the name tokens of declarations
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& token = tokens[i];
    if (!token.identifier) continue;
    std::size_t name = 0;
    std::size_t end = 0;
    if (js_declaration(tokens, i, name, end)) {
      owners.at(i);  // closes the spans that ended before it
      Counts& counts = names[tokens[name].text];
      counts.declared = true;
      counts.declared_in_headers.push_back({path.string(), tokens[name].line});
      owners.open.emplace_back(tokens[name].text, end);
      declaring.insert(name);
    }
    if (declaring.contains(i)) continue;
    count_use(names, token.text, owners.at(i));
  }
}

// The names in use: used outside every function, or by a function in use. The functions no checked
// file declares count as in use (C++: a source's own helpers, the programs' entry points), and so do
// those the allow-list keeps and the seams that tests call, with whatever they use.
std::set<std::string> in_use(const Names& names, const std::map<std::string, std::size_t>& allowed,
                             Language language) {
  std::set<std::string> live;
  std::vector<std::string> pending;
  const auto reach = [&](const std::string& name) {
    if (live.insert(name).second) pending.push_back(name);
  };
  for (const auto& [name, counts] : names) {
    if (counts.used_outside_functions || skipped_name(name) || allowed.contains(name) ||
        (counts.test_seam && counts.in_tests) ||
        (language == Language::cpp && counts.declared && counts.declared_in_headers.empty()))
      reach(name);
  }
  std::map<std::string, std::vector<std::string>> calls;  // function -> the names it uses
  for (const auto& [name, counts] : names) {
    for (const auto& caller : counts.callers) calls[caller].push_back(name);
  }
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (const auto found = calls.find(name); found != calls.end()) {
      for (const auto& callee : found->second) reach(callee);
    }
  }
  return live;
}

// Whether `name` is used outside every function or by a function in use other than itself.
bool called_in_use(const Counts& counts, const std::string& name, const std::set<std::string>& live) {
  if (counts.used_outside_functions) return true;
  return std::any_of(counts.callers.begin(), counts.callers.end(),
                     [&](const std::string& caller) { return caller != name && live.contains(caller); });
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

  std::map<Language, Names> languages = {{Language::cpp, {}}, {Language::js, {}}};
  for (std::size_t r = 0; r < product_roots.size(); ++r) {
    for (const auto& path : sources(product_roots[r])) {
      std::string text;
      if (!read(path, text)) {
        std::fprintf(stderr, "unused_check: cannot read %s\n", path.string().c_str());
        return 2;
      }
      if (language_of(path) == Language::js) {
        read_js(languages[Language::js], path, text);
      } else {
        const bool checked_header = r == 0 && path.extension() != ".cpp" && path.extension() != ".cc";
        read_cpp(languages[Language::cpp], path, text, checked_header);
      }
    }
  }
  for (const auto& path : sources(tests_root)) {
    std::string text;
    if (!read(path, text)) continue;
    const Language language = language_of(path);
    Names& names = languages[language];
    for (const Token& token : language == Language::js ? tokenize_js(text) : tokenize(text)) {
      if (!token.identifier) continue;
      if (auto found = names.find(token.text); found != names.end()) found->second.in_tests = true;
    }
  }

  struct Finding {
    Site site;
    std::string text;
  };
  std::vector<Finding> found_unused;
  std::set<std::string> declared_checked;
  std::set<std::string> called;
  for (const auto& [language, names] : languages) {
    const auto live = in_use(names, allowed, language);
    for (const auto& [name, counts] : names) {
      if (counts.declared_in_headers.empty()) continue;
      declared_checked.insert(name);
      if (called_in_use(counts, name, live)) called.insert(name);
      // A seam for tests stays while tests call it.
      if (live.contains(name) || skipped_name(name)) continue;
      std::set<std::string> others = counts.callers;
      others.erase(name);
      std::string how;
      if (!counts.used_outside_functions && others.empty()) {
        how = counts.in_tests ? "only by tests" : "nowhere";
      } else {
        how = "only by functions that are unused themselves:";
        for (const auto& caller : others) how += " " + caller;
      }
      found_unused.push_back({counts.declared_in_headers.front(), name + " is called " + how});
    }
  }
  std::sort(found_unused.begin(), found_unused.end(), [](const Finding& a, const Finding& b) {
    return std::tie(a.text, a.site.file, a.site.line) < std::tie(b.text, b.site.file, b.site.line);
  });
  int findings = 0;
  for (const auto& finding : found_unused) {
    std::printf("%s:%d: %s\n", finding.site.file.c_str(), finding.site.line, finding.text.c_str());
    ++findings;
  }
  for (const auto& [name, line] : allowed) {
    if (!declared_checked.contains(name)) {
      std::printf("%s:%zu: %s is allowed but no longer declared; remove it from the list\n",
                  allow_path.filename().string().c_str(), line, name.c_str());
      ++findings;
    } else if (called.contains(name)) {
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
