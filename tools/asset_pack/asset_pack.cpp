// asset_pack: packs the frontend and the shell's start-up scripts into one generated C++ source that
// defines the built-in asset table (src/app_config/assets/asset_data.h).
//
//   asset_pack <output.cpp> <frontend-root> <file>... [--root <folder> <file>...] [--shell-scripts <file>...]
//
// Files after --root are keyed by their path under that folder instead: the build's own outputs (the
// summary editor bundle) join the table as if they lay in frontend/.
//
// Every frontend file becomes an entry keyed by its path under the root ("/index.html",
// "/editor/summary-editor.js"), compressed on its own with Brotli. For each page (*.html) the CSP hash
// source of every inline script is computed from the bytes exactly as stored, and for each shell script
// the hash of its whole text. All compressed bytes go into one string literal with offsets: GCC reads a
// long literal far faster than an initialiser list of numbers. The output is rewritten only when its
// content changes, so an unchanged table does not recompile.
//
// The inputs are named on the command line (not found by walking the folder) so that adding or removing a
// file changes the command and makes the build run it again.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>

#include "app_config/assets/page_scripts.h"
#include "base/result.h"
#include "base/text.h"

namespace {

namespace fs = std::filesystem;
using corvalune::fail;
using corvalune::Result;

struct PackedFile {
  std::string path;  // "/…"
  std::string compressed;
  std::vector<std::string> script_hashes;
};

struct PackedScript {
  std::string name;
  std::string text;
  std::string hash;
};

Result<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(corvalune::uncoded, fmt::format("cannot read {}", file.string()));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return fail(corvalune::uncoded, fmt::format("cannot read {}", file.string()));
  return std::move(bytes).str();
}

bool is_text_file(std::string_view path) {
  constexpr std::string_view kTextExtensions[] = {".html", ".js", ".css", ".txt", ".json", ".svg"};
  return std::ranges::any_of(kTextExtensions, [&](std::string_view ext) { return path.ends_with(ext); });
}

Result<std::string> compress(std::string_view plain, bool text) {
  std::size_t capacity = BrotliEncoderMaxCompressedSize(plain.size());
  if (capacity == 0) return fail(corvalune::uncoded, "file too large to compress");
  std::string out(capacity, '\0');
  std::size_t size = out.size();
  int done = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                                   text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, plain.size(),
                                   reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                   reinterpret_cast<std::uint8_t*>(out.data()));
  if (!done) return fail(corvalune::uncoded, "Brotli compression failed");
  out.resize(size);
  return out;
}

// A script whose text the server would rewrite (invalid UTF-8 replaced, or the nonce placeholder
// swapped) would no longer match its hash, so such input stops the build instead.
Result<void> check_hashable(std::string_view what, std::string_view text) {
  if (!corvalune::base::is_valid_utf8(text)) return fail(corvalune::uncoded, fmt::format("{} is not valid UTF-8", what));
  if (text.find(corvalune::app_config::kStyleNoncePlaceholder) != std::string_view::npos) {
    return fail(corvalune::uncoded, fmt::format("{} contains the style nonce placeholder", what));
  }
  return corvalune::ok();
}

Result<PackedFile> pack_asset(const fs::path& root, const fs::path& file) {
  fs::path relative = file.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") {
    return fail(corvalune::uncoded, fmt::format("{} is not under {}", file.string(), root.string()));
  }
  // The served path is "/" and the relative one, appended in place (a temporary "/" + string makes GCC 12
  // warn of an overlap that cannot happen).
  std::string served = "/";
  served += relative.generic_string();
  PackedFile packed{.path = std::move(served), .compressed = {}, .script_hashes = {}};
  std::string bytes = TRY(read_file(file));
  if (packed.path.ends_with(".html")) {
    if (!corvalune::base::is_valid_utf8(bytes))
      return fail(corvalune::uncoded, fmt::format("{} is not valid UTF-8", packed.path));
    auto scripts = corvalune::app_config::inline_scripts(bytes);
    if (!scripts) return fail(corvalune::uncoded, fmt::format("{}: {}", packed.path, scripts.error().text()));
    for (std::string_view script : *scripts) {
      TRY(check_hashable(fmt::format("an inline script of {}", packed.path), script));
      packed.script_hashes.push_back(corvalune::app_config::csp_hash_source(script));
    }
  }
  packed.compressed = TRY(compress(bytes, is_text_file(packed.path)));
  return packed;
}

Result<PackedScript> pack_shell_script(const fs::path& file) {
  PackedScript packed{.name = file.filename().string(), .text = TRY(read_file(file)), .hash = {}};
  TRY(check_hashable(packed.name, packed.text));
  packed.hash = corvalune::app_config::csp_hash_source(packed.text);
  return packed;
}

// Bytes as the body of a C++ string literal, broken into adjacent literals so lines stay short. Octal
// escapes always take three digits, so a following digit can never join them.
void append_literal(std::string& out, std::string_view bytes, std::string_view indent) {
  out += indent;
  out += '"';
  std::size_t line = 0;
  for (unsigned char c : bytes) {
    if (line >= 100) {
      out += "\"\n";
      out += indent;
      out += '"';
      line = 0;
    }
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
      ++line;
    } else {
      out += fmt::format("\\{:03o}", c);
      line += 4;
    }
  }
  out += '"';
}

std::string literal(std::string_view bytes) {
  std::string out;
  append_literal(out, bytes, "");
  return out;
}

std::string generate(const std::vector<PackedFile>& files, const std::vector<PackedScript>& scripts) {
  std::string out =
      "// Generated by tools/asset_pack from frontend/ and src/shell/bootstrap/. Do not edit.\n"
      "#include <string_view>\n\n"
      "#include \"app_config/assets/asset_data.h\"\n\n"
      "namespace corvalune::app_config::packed {\n"
      "namespace {\n\n"
      "using namespace std::string_view_literals;\n\n";

  std::string blob;
  for (const PackedFile& file : files) blob += file.compressed;
  if (!files.empty()) {
    out += fmt::format("// {} files, {} bytes compressed.\n", files.size(), blob.size());
    out += "constexpr unsigned char kBlob[] =\n";
    append_literal(out, blob, "    ");
    out += ";\n\n";
  }

  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].script_hashes.empty()) continue;
    out += fmt::format("constexpr std::string_view kHashes{}[] = {{\n", i);
    for (const std::string& hash : files[i].script_hashes) out += fmt::format("    {}sv,\n", literal(hash));
    out += "};\n";
  }

  if (files.empty()) {
    out += "\n}  // namespace\n\nstd::span<const AssetEntry> entries() { return {}; }\n";
  } else {
    out += "\nconstexpr AssetEntry kEntries[] = {\n";
    std::size_t offset = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const PackedFile& file = files[i];
      std::string hashes = file.script_hashes.empty() ? "{}" : fmt::format("kHashes{}", i);
      out += fmt::format("    {{{}sv, {{kBlob + {}, {}}}, {}}},\n", literal(file.path), offset,
                         file.compressed.size(), hashes);
      offset += file.compressed.size();
    }
    out += "};\n\n}  // namespace\n\nstd::span<const AssetEntry> entries() { return kEntries; }\n";
  }

  if (scripts.empty()) {
    out += "std::span<const ShellScript> shell_scripts() { return {}; }\n";
  } else {
    out += "\nnamespace {\n\nconstexpr ShellScript kShellScripts[] = {\n";
    for (const PackedScript& script : scripts) {
      out += fmt::format("    {{{}sv,\n", literal(script.name));
      append_literal(out, script.text, "     ");
      out += fmt::format("sv,\n     {}sv}},\n", literal(script.hash));
    }
    out +=
        "};\n\n}  // namespace\n\nstd::span<const ShellScript> shell_scripts() { return kShellScripts; }\n";
  }
  out += "\n}  // namespace corvalune::app_config::packed\n";
  return out;
}

Result<void> write_if_changed(const fs::path& output, const std::string& content) {
  if (auto existing = read_file(output); existing && *existing == content) return corvalune::ok();
  std::error_code error;
  fs::create_directories(output.parent_path(), error);
  fs::path temporary = output;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) return fail(corvalune::uncoded, fmt::format("cannot write {}", temporary.string()));
  }
  fs::rename(temporary, output, error);
  if (error) return fail(corvalune::uncoded, fmt::format("cannot write {}: {}", output.string(), error.message()));
  return corvalune::ok();
}

Result<void> run(const std::vector<std::string_view>& args) {
  if (args.size() < 2) {
    return fail(corvalune::uncoded, 
        "usage: asset_pack <output.cpp> <frontend-root> <file>... [--root <folder> <file>...] "
        "[--shell-scripts <file>...]");
  }
  fs::path output(args[0]);
  fs::path root(args[1]);
  std::vector<PackedFile> files;
  std::vector<PackedScript> scripts;
  bool shell_part = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--root" && !shell_part && i + 1 < args.size()) {
      root = fs::path(args[++i]);
    } else if (args[i] == "--shell-scripts") {
      shell_part = true;
    } else if (shell_part) {
      scripts.push_back(TRY(pack_shell_script(fs::path(args[i]))));
    } else {
      files.push_back(TRY(pack_asset(root, fs::path(args[i]))));
    }
  }
  std::ranges::sort(files, {}, &PackedFile::path);
  std::ranges::sort(scripts, {}, &PackedScript::name);
  auto same_path = [](const PackedFile& a, const PackedFile& b) { return a.path == b.path; };
  if (auto twice = std::ranges::adjacent_find(files, same_path); twice != files.end()) {
    return fail(corvalune::uncoded, fmt::format("{} is named twice", twice->path));
  }
  auto same_name = [](const PackedScript& a, const PackedScript& b) { return a.name == b.name; };
  if (auto twice = std::ranges::adjacent_find(scripts, same_name); twice != scripts.end()) {
    return fail(corvalune::uncoded, fmt::format("shell script {} is named twice", twice->name));
  }
  return write_if_changed(output, generate(files, scripts));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (auto done = run(args); !done) {
    fmt::print(stderr, "asset_pack: {}\n", done.error().text());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
