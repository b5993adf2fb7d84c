// layer_check: checks that every #include under src/ follows the declared module dependencies.
//
//   layer_check <src-dir> <module-declarations-file>
//
// The declarations file is CMake: every `corvalune_module(<folder> LAYER <layer> DEPENDS <module>...
// [PUBLIC_HEADERS <header>...] [KEYWORD ...])` call declares one module, a folder relative to <src-dir>,
// its layer (base, core, feature or application, lowest first) and, when it names PUBLIC_HEADERS, the
// headers other modules may include (paths relative to the module's folder; without the list every header
// of the module is public) and, when it names PARTS, the sub-folders of its folder that hold one concern
// of the module under their own name (sidecar/recording_settings/; the build compiles them with the
// module, whose files they are). A module marked COMPONENT is a dependency of the one module marked
// REGISTERS_COMPONENTS without being named in its DEPENDS, and is checked as one (its layer, the registrar's
// includes of it, and that the registrar includes from it at all). Other commands are skipped, and so are the arguments after any other
// upper-case keyword (SOURCES, PRIVATE_LIBS, ...). Conditions are not evaluated: a call inside if()
// counts, so the check covers every platform's modules at once.
//
// A file belongs to the module whose folder is the longest prefix of its path, and lies in that folder or
// one of its parts; files directly in
// <src-dir> belong to "(program)", which may include anything and which no module may include. A quoted
// include is resolved as the compiler does (the including file's folder first, then <src-dir>), an
// angle-bracket one against <src-dir> only (every module exports <src-dir> as an include folder, so
// <recordings/commands.h> reaches the same file as "recordings/commands.h"); one that names no file under
// <src-dir> is a generated or outside header and is skipped. An include through a macro is resolved when
// the file itself defines the macro as a header name (`#define X "a/b.h"`); any other is reported, since
// the header it reaches cannot be checked.
//
// Reported, one line each, sorted by file and line: includes from a module to one it does not name in
// DEPENDS (reaching it through another module is not enough), includes of another module's header that is
// not in its PUBLIC_HEADERS, public headers that are not files of their module, includes through a macro
// that names no header in the file, dependencies on a higher layer, dependencies
// the module never includes from, dependency cycles, dependencies on undeclared modules, missing or unknown
// layers, duplicate or malformed declarations, declared folders and parts that do not exist, .h/.cpp files
// in folders no module covers or in a sub-folder of a module that is neither a module nor one of its parts,
// and a failure dropped unseen: `(void)` or `static_cast<void>(...)` applied to a
// call of try_with_locked, or to a call of a function the same file declares as returning a Result (a dropped
// failure goes through base::ignore_failure(result, "why"), which says why).
//
// Exit status: 0 clean, 1 problems found, 2 usage, input or syntax error.

#include <algorithm>
#include <cctype>
#include <compare>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgram = "(program)";

// Thrown for anything that stops the check itself (exit status 2), as opposed to a finding.
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Problem {
  std::string file;
  int line = 0;  // 0: the problem concerns the whole file
  std::string text;

  auto operator<=>(const Problem&) const = default;  // file, then line, then text
};

std::string in_quotes(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw InputError("cannot read " + path.string());
  return std::move(bytes).str();
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
bool is_ident_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool is_ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// ---------------------------------------------------------------------------------------------------------
// The declarations file: a CMake tokenizer just good enough to find command calls and their arguments.

struct Arg {
  std::string text;
  int line = 0;
  bool has_reference = false;  // ${...}, $<...> or $ENV{...}: its value is unknown here
};

struct Command {
  std::string name;
  int line = 0;
  std::vector<Arg> args;
};

class CMakeReader {
 public:
  CMakeReader(std::string_view text, std::string display) : text_(text), display_(std::move(display)) {}

  std::vector<Command> read_all() {
    std::vector<Command> commands;
    while (true) {
      skip_space_and_comments();
      if (at_end()) return commands;
      if (!is_ident_start(peek())) fail(line_, "unexpected character '" + std::string(1, peek()) + "'");
      Command command;
      command.line = line_;
      while (!at_end() && is_ident_char(peek())) command.name += next();
      while (!at_end() && (peek() == ' ' || peek() == '\t')) next();
      if (at_end() || peek() != '(') fail(line_, "expected '(' after " + command.name);
      next();
      read_arguments(command);
      commands.push_back(std::move(command));
    }
  }

 private:
  [[noreturn]] void fail(int line, const std::string& what) const {
    throw InputError(display_ + ":" + std::to_string(line) + ": " + what);
  }

  bool at_end(std::size_t ahead = 0) const { return pos_ + ahead >= text_.size(); }
  char peek(std::size_t ahead = 0) const { return at_end(ahead) ? '\0' : text_[pos_ + ahead]; }
  char next() {
    char c = text_[pos_++];
    if (c == '\n') ++line_;
    return c;
  }

  // Length of "[" "="* "[" at the current position, or 0.
  std::size_t bracket_open_length() const {
    if (peek() != '[') return 0;
    std::size_t n = 1;
    while (peek(n) == '=') ++n;
    return peek(n) == '[' ? n + 1 : 0;
  }

  // Reads a bracket argument or comment body; the position is at its opening "[=*[".
  std::string read_bracket(std::size_t open_length) {
    int start = line_;
    for (std::size_t i = 0; i < open_length; ++i) next();
    // "]" "="* "]" as long as the opening (at least "[["), built in place.
    std::string close(open_length, '=');
    close.front() = ']';
    close.back() = ']';
    std::size_t end = text_.find(close, pos_);
    if (end == std::string_view::npos) fail(start, "unterminated bracket");
    std::string body(text_.substr(pos_, end - pos_));
    while (pos_ < end + close.size()) next();
    return body;
  }

  void skip_comment() {
    next();  // '#'
    if (std::size_t open = bracket_open_length()) {
      read_bracket(open);
      return;
    }
    while (!at_end() && peek() != '\n') next();
  }

  void skip_space_and_comments() {
    while (!at_end()) {
      if (is_space(peek())) {
        next();
      } else if (peek() == '#') {
        skip_comment();
      } else {
        return;
      }
    }
  }

  // Reads "${...}" / "$ENV{...}" (nested references included) or "$<...>" into `out`.
  void read_reference(Arg& arg, std::string& out) {
    arg.has_reference = true;
    char open = peek(1) == '<' ? '<' : '{';
    char close = open == '<' ? '>' : '}';
    int depth = 0;
    while (!at_end()) {
      char c = next();
      out += c;
      if (c == open) ++depth;
      if (c == close && --depth == 0) return;
    }
  }

  bool at_reference() const {
    return peek() == '$' && (peek(1) == '{' || peek(1) == '<' || text_.substr(pos_).starts_with("$ENV{"));
  }

  void read_quoted(Arg& arg, std::string& out) {
    int start = line_;
    next();  // '"'
    while (true) {
      if (at_end()) fail(start, "unterminated quoted argument");
      char c = peek();
      if (c == '"') {
        next();
        return;
      }
      if (c == '\\') {
        next();
        if (at_end()) fail(start, "unterminated quoted argument");
        char escaped = next();
        if (escaped != '\n') out += escaped;
      } else if (at_reference()) {
        read_reference(arg, out);
      } else {
        out += next();
      }
    }
  }

  void read_arguments(Command& command) {
    int depth = 0;  // unquoted parentheses inside the call are arguments of their own
    while (true) {
      skip_space_and_comments();
      if (at_end()) fail(command.line, "unterminated call to " + command.name);
      char c = peek();
      Arg arg;
      arg.line = line_;
      if (c == '(' || c == ')') {
        next();
        if (c == ')' && depth-- == 0) return;
        if (c == '(') ++depth;
        arg.text = std::string(1, c);
        command.args.push_back(std::move(arg));
      } else if (c == '"') {
        read_quoted(arg, arg.text);
        command.args.push_back(std::move(arg));
      } else if (std::size_t open = bracket_open_length()) {
        arg.text = read_bracket(open);
        command.args.push_back(std::move(arg));
      } else {
        read_unquoted(arg, command.args);
      }
    }
  }

  // An unquoted argument is a list: each ';'-separated element reaches the function as its own argument.
  void read_unquoted(Arg& arg, std::vector<Arg>& args) {
    std::string text;
    while (!at_end()) {
      char c = peek();
      if (is_space(c) || c == '(' || c == ')' || c == '#') break;
      if (c == '\\') {
        next();
        if (!at_end()) text += next();
      } else if (c == '"') {
        read_quoted(arg, text);
      } else if (at_reference()) {
        read_reference(arg, text);
      } else {
        text += next();
      }
    }
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = std::min(text.find(';', start), text.size());
      if (end > start) {
        Arg element = arg;
        element.text = text.substr(start, end - start);
        element.has_reference = element.text.find('$') != std::string::npos && arg.has_reference;
        args.push_back(std::move(element));
      }
      start = end + 1;
    }
  }

  std::string_view text_;
  std::string display_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

bool is_keyword(std::string_view s) {
  if (s.empty() || !std::isupper(static_cast<unsigned char>(s[0]))) return false;
  return std::ranges::all_of(
      s, [](char c) { return std::isupper(static_cast<unsigned char>(c)) || std::isdigit(c) || c == '_'; });
}

// A module folder: relative, '/'-separated, no empty, "." or ".." segments.
bool is_valid_folder(std::string_view s) {
  if (s.empty() || s.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = std::min(s.find('/', start), s.size());
    std::string_view segment = s.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// The layers, lowest first: a module may depend on its own layer and the ones below.
constexpr std::string_view kLayers[] = {"base", "core", "feature", "application"};

std::optional<int> layer_rank(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kLayers); ++i) {
    if (kLayers[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::string layer_list() {
  return "base, core, feature or application";
}

struct Module {
  std::string name;
  int line = 0;
  std::optional<int> layer;
  std::vector<Arg> depends;
  std::optional<std::vector<Arg>> public_headers;  // absent: every header of the module is public
  std::vector<Arg> parts;             // PARTS: sub-folders whose files are the module's own
  bool component = false;             // COMPONENT
  bool registers_components = false;  // REGISTERS_COMPONENTS
  std::set<std::string> implied;      // the COMPONENT modules it depends on without naming them
};

struct Declarations {
  std::map<std::string, Module> modules;  // sorted by name, so all later walks are deterministic
};

Declarations parse_declarations(const std::vector<Command>& commands, const std::string& display,
                                std::vector<Problem>& problems) {
  Declarations result;
  auto report = [&](int line, std::string text) { problems.push_back({display, line, std::move(text)}); };
  for (const Command& command : commands) {
    std::string name = command.name;
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name != "corvalune_module") continue;
    if (command.args.empty()) {
      report(command.line, "corvalune_module() names no module folder");
      continue;
    }
    const Arg& folder = command.args.front();
    if (folder.has_reference) {
      report(folder.line, "module folder " + in_quotes(folder.text) + " uses a variable; write it literally");
      continue;
    }
    if (is_keyword(folder.text) || !is_valid_folder(folder.text)) {
      report(folder.line, "module folder " + in_quotes(folder.text) +
                              " is not a relative folder path (segments separated by '/')");
      continue;
    }
    Module module{folder.text, folder.line, std::nullopt, {}, std::nullopt, {}, false, false, {}};
    std::string section;
    bool layer_named = false;
    for (std::size_t i = 1; i < command.args.size(); ++i) {
      const Arg& arg = command.args[i];
      if (is_keyword(arg.text)) {
        section = arg.text;
        if (section == "PUBLIC_HEADERS" && !module.public_headers) module.public_headers.emplace();
        if (section == "COMPONENT") module.component = true;
        if (section == "REGISTERS_COMPONENTS") module.registers_components = true;
      } else if (section == "PUBLIC_HEADERS") {
        if (arg.has_reference) {
          report(arg.line, module.name + " lists public header " + in_quotes(arg.text) +
                               ", which uses a variable; write it literally");
        } else if (!is_valid_folder(arg.text)) {
          report(arg.line, module.name + " lists public header " + in_quotes(arg.text) +
                               ", which is not a path relative to the module folder");
        } else {
          module.public_headers->push_back(arg);
        }
      } else if (section == "LAYER") {
        if (layer_named) {
          report(arg.line, "module " + in_quotes(module.name) + " names more than one LAYER");
        } else if (auto rank = layer_rank(arg.text); rank && !arg.has_reference) {
          module.layer = rank;
        } else {
          report(arg.line, "module " + in_quotes(module.name) + " has LAYER " + in_quotes(arg.text) +
                               "; expected " + layer_list());
        }
        layer_named = true;
      } else if (section == "PARTS") {
        if (arg.has_reference || !is_valid_folder(arg.text)) {
          report(arg.line, module.name + " lists part " + in_quotes(arg.text) +
                               ", which is not a literal folder path relative to the module folder");
        } else {
          module.parts.push_back(arg);
        }
      } else if (section == "DEPENDS") {
        if (arg.has_reference) {
          report(arg.line, module.name + " depends on " + in_quotes(arg.text) +
                               ", which uses a variable; write it literally");
        } else {
          module.depends.push_back(arg);
        }
      } else if (section.empty()) {
        report(arg.line, "unexpected argument " + in_quotes(arg.text) + " after module folder " +
                             in_quotes(module.name) + " (expected LAYER, DEPENDS or PUBLIC_HEADERS)");
      }
    }
    if (!layer_named) {
      report(module.line, "module " + in_quotes(module.name) + " declares no LAYER (" + layer_list() + ")");
    }
    auto [it, inserted] = result.modules.try_emplace(module.name, module);
    if (!inserted) {
      report(module.line, "module " + in_quotes(module.name) + " is declared again (first at line " +
                              std::to_string(it->second.line) + ")");
    }
  }
  // The registrar depends on every COMPONENT module, as if its DEPENDS named it (at the marked line).
  const Module* registrar = nullptr;
  for (const auto& [name, module] : result.modules) {
    if (!module.registers_components) continue;
    if (registrar) {
      report(module.line, "module " + in_quotes(name) + " registers the components too (first: " +
                              in_quotes(registrar->name) + ")");
      continue;
    }
    registrar = &module;
  }
  for (const auto& [name, module] : result.modules) {
    if (!module.component) continue;
    if (!registrar) {
      report(module.line, "module " + in_quotes(name) + " is a COMPONENT, but no module REGISTERS_COMPONENTS");
      continue;
    }
    Module& gathering = result.modules.at(registrar->name);
    for (const Arg& named : gathering.depends) {
      if (named.text == name)
        report(named.line, gathering.name + " names " + in_quotes(name) +
                               " in DEPENDS, which it depends on already as a COMPONENT");
    }
    gathering.depends.push_back(Arg{name, module.line, false});
    gathering.implied.insert(name);
  }
  return result;
}

// ---------------------------------------------------------------------------------------------------------
// The dependency graph.

struct Graph {
  std::vector<std::string> names;  // sorted
  std::map<std::string, int, std::less<>> index;
  std::vector<std::vector<int>> edges;     // sorted, unique
  std::vector<std::vector<bool>> reaches;  // reaches[a][b]: b is reachable from a through one edge or more

  bool declares(std::string_view from, std::string_view to) const {
    auto a = index.find(from);
    auto b = index.find(to);
    return a != index.end() && b != index.end() && std::ranges::binary_search(edges[a->second], b->second);
  }

  // The first declared dependency of `from`, by name, through which `to` is reached, if any.
  std::optional<std::string> reached_through(std::string_view from, std::string_view to) const {
    auto a = index.find(from);
    auto b = index.find(to);
    if (a == index.end() || b == index.end()) return std::nullopt;
    for (int next : edges[a->second]) {
      if (reaches[next][b->second]) return names[next];
    }
    return std::nullopt;
  }
};

// reaches[a][b]: b is reachable from a through one edge or more.
std::vector<std::vector<bool>> reachability(const std::vector<std::vector<int>>& edges) {
  const int n = static_cast<int>(edges.size());
  std::vector<std::vector<bool>> reaches(n, std::vector<bool>(n, false));
  for (int start = 0; start < n; ++start) {
    std::vector<int> stack(edges[start].begin(), edges[start].end());
    while (!stack.empty()) {
      int m = stack.back();
      stack.pop_back();
      if (reaches[start][m]) continue;
      reaches[start][m] = true;
      for (int next : edges[m]) stack.push_back(next);
    }
  }
  return reaches;
}

// One problem per strongly connected component with a cycle: the shortest cycle through its first node
// by name, found breadth-first over neighbours in name order so the output does not vary. `where` gives
// the problem's file and line for a node.
template <class Where>
void report_cycles(const std::vector<std::string>& names, const std::vector<std::vector<int>>& edges,
                   const std::vector<std::vector<bool>>& reaches, std::string_view label, Where where,
                   std::vector<Problem>& problems) {
  const int n = static_cast<int>(names.size());
  std::vector<bool> reported(n, false);
  for (int start = 0; start < n; ++start) {
    if (reported[start] || !reaches[start][start]) continue;
    for (int m = 0; m < n; ++m) {
      if (reaches[start][m] && reaches[m][start]) reported[m] = true;
    }
    std::vector<int> parent(n, -1);
    std::deque<int> queue{start};
    int last = -1;
    while (!queue.empty() && last < 0) {
      int m = queue.front();
      queue.pop_front();
      for (int next : edges[m]) {
        if (next == start) {
          last = m;
          break;
        }
        if (parent[next] < 0 && reaches[next][start]) {
          parent[next] = m;
          queue.push_back(next);
        }
      }
    }
    std::vector<int> path;
    for (int m = last; m != start; m = parent[m]) path.push_back(m);
    std::string text = std::string(label) + names[start];
    for (auto it = path.rbegin(); it != path.rend(); ++it) text += " -> " + names[*it];
    text += " -> " + names[start];
    Problem problem = where(names[start]);
    problem.text = std::move(text);
    problems.push_back(std::move(problem));
  }
}

Graph build_graph(const Declarations& declarations, const std::string& display,
                  std::vector<Problem>& problems) {
  Graph graph;
  for (const auto& [name, module] : declarations.modules) {
    graph.index.emplace(name, static_cast<int>(graph.names.size()));
    graph.names.push_back(name);
  }
  const int n = static_cast<int>(graph.names.size());
  graph.edges.resize(n);
  for (const auto& [name, module] : declarations.modules) {
    std::vector<int>& out = graph.edges[graph.index.at(name)];
    for (const Arg& dependency : module.depends) {
      auto target = graph.index.find(dependency.text);
      if (target == graph.index.end()) {
        problems.push_back(
            {display, dependency.line,
             name + " depends on " + in_quotes(dependency.text) + ", which is not a declared module"});
        continue;
      }
      out.push_back(target->second);
      const Module& to = declarations.modules.at(dependency.text);
      if (module.layer && to.layer && *to.layer > *module.layer) {
        problems.push_back({display, dependency.line,
                            name + " (" + std::string(kLayers[*module.layer]) + ") depends on " +
                                dependency.text + " (" + std::string(kLayers[*to.layer]) +
                                "), a higher layer"});
      }
    }
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }

  graph.reaches = reachability(graph.edges);
  const std::size_t before_cycles = problems.size();
  report_cycles(
      graph.names, graph.edges, graph.reaches, "dependency cycle: ",
      [&](const std::string& name) {
        return Problem{display, declarations.modules.at(name).line, {}};
      },
      problems);

  // Folders nest modules ("memory/acts" in "memory"): the top-level folders must not depend on each other
  // round either, or a folder stops being one step of the layering. Checked once the modules have no
  // cycle, so a module cycle is not reported twice.
  if (problems.size() != before_cycles) return graph;
  std::map<std::string, int, std::less<>> folder_index;
  std::vector<std::string> folders;
  const auto folder_of = [](const std::string& name) { return name.substr(0, name.find('/')); };
  for (const auto& name : graph.names) {
    if (folder_index.emplace(folder_of(name), static_cast<int>(folders.size())).second)
      folders.push_back(folder_of(name));
  }
  std::vector<std::vector<int>> folder_edges(folders.size());
  for (int m = 0; m < n; ++m) {
    const int from = folder_index.at(folder_of(graph.names[m]));
    for (int next : graph.edges[m]) {
      const int to = folder_index.at(folder_of(graph.names[next]));
      if (to != from) folder_edges[from].push_back(to);
    }
  }
  for (auto& out : folder_edges) {
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  const auto folder_reaches = reachability(folder_edges);
  report_cycles(
      folders, folder_edges, folder_reaches, "folder cycle: ",
      [&](const std::string& folder) {
        return Problem{display, declarations.modules.lower_bound(folder)->second.line, {}};
      },
      problems);
  return graph;
}

// ---------------------------------------------------------------------------------------------------------
// Sources: quoted includes, found with a small lexer so that comments, string and raw string literals
// holding "#include" text do not count.

struct Include {
  int line = 0;
  std::string path;
  bool angled = false;  // <…>: resolved against the source root only
  std::string macro;    // `#include NAME`: the macro's name, `path` empty until it is resolved
};

// `#define NAME "a/b.h"` or `#define NAME <a/b.h>`: a header name a macro include may use.
struct HeaderMacro {
  std::string path;
  bool angled = false;
};

class IncludeScanner {
 public:
  explicit IncludeScanner(std::string_view text) : s_(text), code_(text) {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
  }

  // After scan(): the text with every comment and literal blanked (new lines kept, so lines still count).
  const std::string& code() const { return code_; }
  // After scan(): the object-like macros the file defines as a header name, by name (the last one wins).
  const std::map<std::string, HeaderMacro>& header_macros() const { return header_macros_; }

  std::vector<Include> scan() {
    bool line_start = true;  // only white space and comments since the last new line
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        ++line_;
        ++i_;
        line_start = true;
      } else if (skip_splice()) {
      } else if (is_space(c)) {
        ++i_;
      } else if (c == '/' && peek(1) == '/') {
        skip_line_comment();
      } else if (c == '/' && peek(1) == '*') {
        skip_block_comment();
      } else if ((c == '#' || (c == '%' && peek(1) == ':')) && line_start) {
        // `%:` is the digraph of `#`: the preprocessor reads `%:include` as `#include`.
        line_start = false;
        if (c == '%') ++i_;
        read_directive();
      } else {
        line_start = false;
        if (c == '"' || c == '\'') {
          skip_literal(c);
        } else if (std::isdigit(static_cast<unsigned char>(c)) ||
                   (c == '.' && std::isdigit(static_cast<unsigned char>(peek(1))))) {
          skip_number();
        } else if (is_ident_start(c)) {
          read_identifier();
        } else {
          ++i_;
        }
      }
    }
    return std::move(includes_);
  }

 private:
  char peek(std::size_t ahead) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  // A backslash at the end of a line joins it to the next one.
  bool skip_splice() {
    if (peek(0) != '\\') return false;
    std::size_t n = peek(1) == '\r' && peek(2) == '\n' ? 3 : peek(1) == '\n' ? 2 : 0;
    if (n == 0) return false;
    i_ += n;
    ++line_;
    return true;
  }

  void blank(std::size_t from) {
    for (std::size_t at = from; at < i_ && at < code_.size(); ++at) {
      if (code_[at] != '\n') code_[at] = ' ';
    }
  }

  void skip_line_comment() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (!skip_splice()) ++i_;
    }
    blank(start);
  }

  void skip_block_comment() {
    const std::size_t start = i_;
    i_ += 2;
    while (i_ < s_.size() && !(s_[i_] == '*' && peek(1) == '/')) {
      if (s_[i_] == '\n') ++line_;
      ++i_;
    }
    i_ = std::min(i_ + 2, s_.size());
    blank(start);
  }

  // An ordinary literal; an unterminated one ends at the new line (an apostrophe in #error text).
  void skip_literal(char quote) {
    const std::size_t start = i_;
    skip_literal_body(quote);
    blank(start);
  }

  void skip_literal_body(char quote) {
    ++i_;
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (skip_splice()) continue;
      char c = s_[i_++];
      if (c == '\\' && i_ < s_.size() && s_[i_] != '\n') {
        ++i_;
      } else if (c == quote) {
        return;
      }
    }
  }

  // A preprocessing number, so that digit separators (1'000) do not open a character literal.
  void skip_number() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if ((c == '+' || c == '-') && i_ > 0 &&
          std::string_view("eEpP").find(s_[i_ - 1]) != std::string_view::npos) {
        ++i_;
      } else if (is_ident_char(c) || c == '.' || (c == '\'' && is_ident_char(peek(1)))) {
        ++i_;
      } else {
        return;
      }
    }
  }

  void read_identifier() {
    std::size_t start = i_;
    while (i_ < s_.size() && is_ident_char(s_[i_])) ++i_;
    std::string_view word = s_.substr(start, i_ - start);
    bool raw_prefix = word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR";
    if (raw_prefix && peek(0) == '"') skip_raw_string();
    // u8"…", L'…' and the like: the literal is read on the next turn of the scan loop.
  }

  void skip_raw_string() {
    std::size_t open = s_.find('(', i_ + 1);
    if (open == std::string_view::npos || open - i_ - 1 > 16) {
      ++i_;  // not a raw string after all; go on as if it were an ordinary quote
      skip_literal('"');
      return;
    }
    std::string close = ")" + std::string(s_.substr(i_ + 1, open - i_ - 1)) + "\"";
    std::size_t end = s_.find(close, open + 1);
    std::size_t stop = end == std::string_view::npos ? s_.size() : end + close.size();
    line_ += static_cast<int>(std::count(s_.begin() + i_, s_.begin() + stop, '\n'));
    const std::size_t start = i_;
    i_ = stop;
    blank(start);
  }

  // Inside a directive a block comment is white space, as it is to the preprocessor
  // (`#include /* why */ "a/b.h"`); a line comment ends the directive, so it is left alone.
  void skip_horizontal_space() {
    while (i_ < s_.size()) {
      if (s_[i_] == ' ' || s_[i_] == '\t') {
        ++i_;
      } else if (s_[i_] == '/' && peek(1) == '*') {
        skip_block_comment();
      } else if (!skip_splice()) {
        return;
      }
    }
  }

  // At a '#' that starts a line. Anything but `include "…"`, `include <…>`, `include NAME` or a define
  // is left to the main loop.
  void read_directive() {
    int line = line_;
    ++i_;
    skip_horizontal_space();
    std::size_t start = i_;
    while (i_ < s_.size() && is_ident_char(s_[i_])) ++i_;
    const std::string_view directive = s_.substr(start, i_ - start);
    if (directive == "define") return read_define();
    if (directive != "include") return;
    skip_horizontal_space();
    const char open = peek(0);
    if (is_ident_start(open)) {
      start = i_;
      while (i_ < s_.size() && is_ident_char(s_[i_])) ++i_;
      includes_.push_back({line, {}, false, std::string(s_.substr(start, i_ - start))});
      return;
    }
    if (open != '"' && open != '<') return;
    const char close = open == '"' ? '"' : '>';
    std::size_t end = s_.find_first_of(std::string{close, '\n'}, i_ + 1);
    if (end == std::string_view::npos || s_[end] != close) return;
    includes_.push_back({line, std::string(s_.substr(i_ + 1, end - i_ - 1)), open == '<', {}});
    i_ = end + 1;
  }

  // After `#define`: records NAME when its whole body is one header name. The body is left to the main
  // loop, which blanks the literal as anywhere else.
  void read_define() {
    skip_horizontal_space();
    std::size_t start = i_;
    while (i_ < s_.size() && is_ident_char(s_[i_])) ++i_;
    if (i_ == start || peek(0) == '(') return;  // no name, or a function-like macro
    std::string name(s_.substr(start, i_ - start));
    skip_horizontal_space();
    const char open = peek(0);
    if (open != '"' && open != '<') return;
    const char close = open == '"' ? '"' : '>';
    std::size_t end = s_.find_first_of(std::string{close, '\n'}, i_ + 1);
    if (end == std::string_view::npos || s_[end] != close) return;
    std::size_t rest = end + 1;
    while (rest < s_.size() && (s_[rest] == ' ' || s_[rest] == '\t' || s_[rest] == '\r')) ++rest;
    if (rest < s_.size() && s_[rest] != '\n' && s_[rest] != '/') return;  // more than a header name
    header_macros_[std::move(name)] = {std::string(s_.substr(i_ + 1, end - i_ - 1)), open == '<'};
  }

  std::string_view s_;
  std::string code_;
  std::size_t i_ = 0;
  int line_ = 1;
  std::vector<Include> includes_;
  std::map<std::string, HeaderMacro> header_macros_;
};

// ---------------------------------------------------------------------------------------------------------
// Failures dropped unseen. Read on the blanked code, so comments and literals never count. Deliberately
// textual: it catches the plain spellings, and [[nodiscard]] on Result leaves those as the only way round.

std::size_t skip_spaces(std::string_view code, std::size_t at) {
  while (at < code.size() && is_space(code[at])) ++at;
  return at;
}

// The position after the '>' that closes the '<' at `open`, or npos.
std::size_t after_angles(std::string_view code, std::size_t open) {
  int depth = 0;
  for (std::size_t at = open; at < code.size(); ++at) {
    if (code[at] == '<') ++depth;
    if (code[at] == '>' && --depth == 0) return at + 1;
    if (code[at] == ';' || code[at] == '{') return std::string_view::npos;
  }
  return std::string_view::npos;
}

bool word_at(std::string_view code, std::size_t at, std::string_view word) {
  return code.substr(at, word.size()) == word && (at == 0 || !is_ident_char(code[at - 1])) &&
         (at + word.size() >= code.size() || !is_ident_char(code[at + word.size()]));
}

// Names the file declares as returning a Result: `Result<...> name(` and `Result<...> Owner::name(`.
std::set<std::string> result_functions(std::string_view code) {
  std::set<std::string> names;
  for (std::size_t at = code.find("Result"); at != std::string_view::npos; at = code.find("Result", at + 1)) {
    if (!word_at(code, at, "Result")) continue;
    std::size_t next = skip_spaces(code, at + 6);
    if (next >= code.size() || code[next] != '<') continue;
    next = after_angles(code, next);
    if (next == std::string_view::npos) continue;
    next = skip_spaces(code, next);
    std::string name;
    while (next < code.size() && (is_ident_char(code[next]) || code[next] == ':')) name += code[next++];
    if (name.empty() || !is_ident_start(name.front())) continue;
    if (skip_spaces(code, next) >= code.size() || code[skip_spaces(code, next)] != '(') continue;
    if (auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
    names.insert(name);
  }
  return names;
}

// The end of the expression starting at `from`: the ';' (or, when `closing` is set, the ')') at depth 0.
std::size_t expression_end(std::string_view code, std::size_t from, bool closing) {
  int depth = 0;
  for (std::size_t at = from; at < code.size(); ++at) {
    const char c = code[at];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) return closing && c == ')' ? at : std::string_view::npos;
      --depth;
    }
    if (c == ';' && depth == 0) return closing ? std::string_view::npos : at;
  }
  return std::string_view::npos;
}

// What a cast to void drops when it is a failure to see: "try_with_locked" or the called function's name.
std::optional<std::string> dropped_result(std::string_view expression, const std::set<std::string>& results) {
  for (std::size_t at = expression.find("try_with_locked"); at != std::string_view::npos;
       at = expression.find("try_with_locked", at + 1)) {
    std::size_t end = at + 15;
    if (expression.substr(end, 6) == "_const") end += 6;
    if ((at == 0 || !is_ident_char(expression[at - 1])) && skip_spaces(expression, end) < expression.size() &&
        expression[skip_spaces(expression, end)] == '(') {
      return std::string(expression.substr(at, end - at));
    }
  }
  // The callee: the last name before the first '(' (template arguments skipped).
  const std::size_t open = expression.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t end = open;
  while (end > 0 && is_space(expression[end - 1])) --end;
  if (end > 0 && expression[end - 1] == '>') {
    int depth = 0;
    while (end > 0) {
      const char c = expression[--end];
      if (c == '>') ++depth;
      if (c == '<' && --depth == 0) break;
    }
  }
  std::size_t start = end;
  while (start > 0 && is_ident_char(expression[start - 1])) --start;
  std::string callee(expression.substr(start, end - start));
  if (results.contains(callee)) return callee;
  return std::nullopt;
}

struct DroppedFailure {
  int line = 0;
  std::string what;
};

std::vector<DroppedFailure> find_dropped_failures(std::string_view code) {
  const std::set<std::string> results = result_functions(code);
  std::vector<DroppedFailure> found;
  const auto line_of = [&](std::size_t at) {
    return 1 + static_cast<int>(std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  };
  for (std::size_t at = 0; at < code.size(); ++at) {
    std::size_t expression = std::string_view::npos;
    bool closing = false;
    if (code[at] == '(') {
      // `(void)`: the cast, not a parameter list `f(void)` (a name or `)` would come before it).
      std::size_t next = skip_spaces(code, at + 1);
      if (!word_at(code, next, "void")) continue;
      next = skip_spaces(code, next + 4);
      if (next >= code.size() || code[next] != ')') continue;
      std::size_t before = at;
      while (before > 0 && is_space(code[before - 1])) --before;
      if (before > 0 && (is_ident_char(code[before - 1]) || code[before - 1] == ')')) continue;
      expression = next + 1;
    } else if (word_at(code, at, "static_cast")) {
      std::size_t next = skip_spaces(code, at + 11);
      if (next >= code.size() || code[next] != '<') continue;
      next = skip_spaces(code, next + 1);
      if (!word_at(code, next, "void")) continue;
      next = skip_spaces(code, next + 4);
      if (next >= code.size() || code[next] != '>') continue;
      next = skip_spaces(code, next + 1);
      if (next >= code.size() || code[next] != '(') continue;
      expression = next + 1;
      closing = true;
    } else {
      continue;
    }
    const std::size_t end = expression_end(code, expression, closing);
    if (end == std::string_view::npos) continue;
    if (auto what = dropped_result(code.substr(expression, end - expression), results)) {
      found.push_back({line_of(at), std::move(*what)});
    }
  }
  return found;
}

// ---------------------------------------------------------------------------------------------------------

// Every file under the source root can be #included by a compiled one, whatever its name (.inc, .hpp, a
// file without an extension), so each is read unless it is plainly not C or C++: the build files, the
// documentation and the scripts the shell embeds.
bool is_source_file(const fs::path& path) {
  if (path.filename() == "CMakeLists.txt") return false;
  static const std::set<std::string> other = {".md", ".txt", ".cmake", ".js", ".json", ".css", ".html", ".py", ".sh"};
  return !other.contains(path.extension().string());
}

struct SourceTree {
  std::set<std::string> files;       // every regular file, relative, '/'-separated
  std::vector<std::string> sources;  // the C and C++ files among them (is_source_file), sorted
};

SourceTree walk(const fs::path& root) {
  SourceTree tree;
  std::error_code error;
  fs::recursive_directory_iterator it(root, error);
  if (error) throw InputError("cannot list " + root.string() + ": " + error.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) throw InputError("cannot list " + root.string() + ": " + error.message());
    if (!it->is_regular_file(error)) continue;
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (is_source_file(it->path())) tree.sources.push_back(rel);
    tree.files.insert(std::move(rel));
  }
  if (error) throw InputError("cannot list " + root.string() + ": " + error.message());
  std::ranges::sort(tree.sources);
  return tree;
}

// The module owning a file: its longest declared folder prefix, kProgram at the top, nothing otherwise.
std::optional<std::string> owner(const std::string& rel, const Declarations& declarations) {
  std::size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return std::string(kProgram);
  std::string folder = rel.substr(0, slash);
  while (true) {
    if (declarations.modules.contains(folder)) return folder;
    slash = folder.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    folder.resize(slash);
  }
}

// Whether a file of `module` lies in the module's own folder or in one of its declared parts: the build
// compiles a module's folder and its parts, not every folder below it.
bool is_module_folder_or_part(const std::string& rel, const std::string& module, const Declarations& declarations) {
  if (module == kProgram) return true;
  const std::string folder = fs::path(rel).parent_path().generic_string();
  if (folder == module) return true;
  const std::string within = folder.substr(module.size() + 1);
  const std::vector<Arg>& parts = declarations.modules.at(module).parts;
  return std::ranges::any_of(parts, [&](const Arg& part) { return part.text == within; });
}

// The file under the source root that an include names, if any: a quoted one is looked up beside the
// including file first, an angle-bracket one under the root only.
std::optional<std::string> resolve(const std::string& including, const std::string& written, bool angled,
                                   const SourceTree& tree) {
  fs::path include(written);
  if (include.is_absolute() || written.empty()) return std::nullopt;
  fs::path folder = fs::path(including).parent_path();
  std::vector<fs::path> candidates;
  if (!angled) candidates.push_back(folder / include);
  candidates.push_back(include);
  for (const fs::path& candidate : candidates) {
    std::string normal = candidate.lexically_normal().generic_string();
    if (normal.starts_with("../") || normal == "..") continue;
    if (tree.files.contains(normal)) return normal;
  }
  return std::nullopt;
}

// A source file with a header of its own name includes that header before anything else: compiling the
// source is then the check that the header stands on its own, and the build's header check compiles
// alone only the headers that no such source covers.
void check_own_header_first(const std::string& rel, const std::string& shown, const std::vector<Include>& includes,
                            const SourceTree& tree, std::vector<Problem>& problems) {
  if (!rel.ends_with(".cpp")) return;
  const std::string header = rel.substr(0, rel.size() - 4) + ".h";
  if (!tree.files.contains(header)) return;
  if (!includes.empty() && !includes.front().angled && resolve(rel, includes.front().path, false, tree) == header) return;
  problems.push_back({shown, includes.empty() ? 0 : includes.front().line,
                      "the first include is not " + in_quotes(header) +
                          ": a source includes its own header first, so its compile shows the header stands alone"});
}

// How paths are shown: relative to the source root's parent ("src/store/x.h"), whatever the arguments.
struct Display {
  fs::path base;

  std::string of(const fs::path& path, const std::string& as_given) const {
    std::error_code error;
    fs::path full = fs::weakly_canonical(path, error);
    if (error) return as_given;
    fs::path rel = full.lexically_relative(base);
    std::string text = rel.generic_string();
    if (rel.empty() || text.starts_with("..")) return as_given;
    return text;
  }
};

int run(const std::string& src_arg, const std::string& declarations_arg) {
  std::error_code error;
  fs::path root = fs::weakly_canonical(fs::path(src_arg), error);
  if (error || !fs::is_directory(root)) throw InputError(src_arg + " is not a folder");
  Display display{root.parent_path()};
  const std::string root_shown = root.filename().string();

  std::vector<Problem> problems;
  const std::string declarations_shown = display.of(declarations_arg, declarations_arg);
  const std::string declarations_text = read_file(declarations_arg);
  std::vector<Command> commands = CMakeReader(declarations_text, declarations_shown).read_all();
  Declarations declarations = parse_declarations(commands, declarations_shown, problems);
  Graph graph = build_graph(declarations, declarations_shown, problems);

  for (const auto& [name, module] : declarations.modules) {
    if (!fs::is_directory(root / name)) {
      problems.push_back({declarations_shown, module.line,
                          "module " + in_quotes(name) + " has no folder " + root_shown + "/" + name});
    }
  }

  for (const auto& [name, module] : declarations.modules) {
    for (const Arg& part : module.parts) {
      if (!fs::is_directory(root / name / part.text)) {
        problems.push_back({declarations_shown, part.line,
                            name + " lists part " + in_quotes(part.text) + ", which is not a folder of " +
                                root_shown + "/" + name});
      }
    }
  }

  SourceTree tree = walk(root);

  // A public header is a file of its own module (not of a module nested in its folder).
  for (const auto& [name, module] : declarations.modules) {
    if (!module.public_headers || !fs::is_directory(root / name)) continue;
    for (const Arg& header : *module.public_headers) {
      const std::string rel = name + "/" + header.text;
      if (!tree.files.contains(rel)) {
        problems.push_back({declarations_shown, header.line,
                            name + " lists public header " + in_quotes(header.text) + ", which is not a file of " +
                                root_shown + "/" + name});
      } else if (auto belongs = owner(rel, declarations); belongs != name) {
        problems.push_back({declarations_shown, header.line,
                            name + " lists public header " + in_quotes(header.text) + ", which belongs to module " +
                                belongs.value_or("(none)")});
      }
    }
  }
  // Whether another module may include `target` (a file of module `to`).
  const auto is_public = [&](const std::string& to, const std::string& target) {
    const Module& module = declarations.modules.at(to);
    if (!module.public_headers) return true;
    const std::string within = target.substr(to.size() + 1);
    return std::ranges::any_of(*module.public_headers, [&](const Arg& header) { return header.text == within; });
  };

  int cross_module = 0;
  std::map<std::string, std::set<std::string>> used;  // module -> the declared dependencies it includes from
  for (const std::string& rel : tree.sources) {
    const std::string shown = root_shown + "/" + rel;
    std::optional<std::string> from = owner(rel, declarations);
    if (!from) {
      problems.push_back({shown, 0,
                          "folder " + in_quotes(fs::path(rel).parent_path().generic_string()) +
                              " is in no declared module"});
      continue;
    }
    if (!is_module_folder_or_part(rel, *from, declarations)) {
      problems.push_back({shown, 0,
                          "folder " + in_quotes(fs::path(rel).parent_path().generic_string()) +
                              " is neither a module nor one of the PARTS of " + in_quotes(*from) +
                              ", so the build compiles none of it"});
    }
    const std::string source = read_file(root / rel);
    IncludeScanner scanner(source);
    const std::vector<Include> includes = scanner.scan();
    check_own_header_first(rel, shown, includes, tree, problems);
    for (const DroppedFailure& dropped : find_dropped_failures(scanner.code())) {
      problems.push_back({shown, dropped.line,
                          "a cast to void drops the Result of " + dropped.what +
                              "; handle it or drop it with base::ignore_failure(result, \"why\")"});
    }
    for (Include include : includes) {
      if (!include.macro.empty()) {
        auto defined = scanner.header_macros().find(include.macro);
        if (defined == scanner.header_macros().end()) {
          problems.push_back({shown, include.line,
                              "includes through the macro " + include.macro +
                                  ", which names no header in this file; write the header's name in the #include"});
          continue;
        }
        include.path = defined->second.path;
        include.angled = defined->second.angled;
      }
      std::optional<std::string> target = resolve(rel, include.path, include.angled, tree);
      if (!target) continue;
      std::optional<std::string> to = owner(*target, declarations);
      if (!to || *to == *from) continue;  // a file in no module is reported on its own
      ++cross_module;
      if (*from == kProgram) continue;
      const std::string written = include.angled ? "<" + include.path + ">" : in_quotes(include.path);
      if (graph.declares(*from, *to)) {
        used[*from].insert(*to);
        if (!is_public(*to, *target)) {
          problems.push_back({shown, include.line,
                              *from + " includes " + written + " (" + *to + "), which is not among " + *to +
                                  "'s PUBLIC_HEADERS"});
        }
        continue;
      }
      std::string text = *from + " includes " + written + " (" + *to + "), which " + *from;
      if (auto through = graph.reached_through(*from, *to)) {
        text += " reaches only through " + *through + "; declare it in DEPENDS";
      } else {
        text += " does not depend on";
      }
      problems.push_back({shown, include.line, std::move(text)});
    }
  }

  // A declared dependency that no file of the module includes from keeps a link the code does not need.
  for (const auto& [name, module] : declarations.modules) {
    if (!fs::is_directory(root / name)) continue;  // reported above
    std::set<std::string> reported;
    for (const Arg& dependency : module.depends) {
      if (dependency.text == name) continue;  // a cycle, reported as one
      if (!declarations.modules.contains(dependency.text) || used[name].contains(dependency.text)) continue;
      if (!reported.insert(dependency.text).second) continue;
      if (module.implied.contains(dependency.text)) {
        problems.push_back({declarations_shown, dependency.line,
                            dependency.text + " is a COMPONENT, but " + name +
                                " includes nothing from it (its registration line is missing)"});
        continue;
      }
      problems.push_back({declarations_shown, dependency.line,
                          name + " depends on " + dependency.text + " but includes nothing from it"});
    }
  }

  std::ranges::sort(problems);
  for (const Problem& problem : problems) {
    std::cout << problem.file;
    if (problem.line > 0) std::cout << ':' << problem.line;
    std::cout << ": " << problem.text << '\n';
  }
  std::cout << "layer_check: "
            << (problems.empty()       ? std::string("no problems")
                : problems.size() == 1 ? std::string("1 problem")
                                       : std::to_string(problems.size()) + " problems")
            << " (" << tree.sources.size() << " files, " << declarations.modules.size() << " modules, "
            << cross_module << " includes between modules)\n";
  return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: layer_check <src-dir> <module-declarations-file>\n";
    return 2;
  }
  try {
    return run(argv[1], argv[2]);
  } catch (const std::exception& error) {
    std::cerr << "layer_check: " << error.what() << '\n';
    return 2;
  }
}
