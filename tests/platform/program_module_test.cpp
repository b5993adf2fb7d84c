#include "platform/program_module.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "document_conversion/bounded_text_writer.h"
#include "document_conversion/pdf_text.h"
#include "support/temp_dir.h"

namespace corvalune::platform {
namespace {

namespace fs = std::filesystem;

TEST(ProgramModule, LooksBesideTheProgramFirstThenInTheBuildFolder) {
  const auto candidates = program_module_candidates("libexample.so");
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front(), fs::read_symlink("/proc/self/exe").parent_path() / "libexample.so");
  EXPECT_EQ(candidates.back().filename(), "libexample.so");
}

TEST(ProgramModule, AMissingModuleNamesEveryPlaceSearched) {
  const auto loaded = load_program_module("libcorvalune_never_built.so", "entry", "the example module");
  ASSERT_FALSE(loaded);
  std::string searched;
  for (const fs::path& candidate : program_module_candidates("libcorvalune_never_built.so")) {
    searched += (searched.empty() ? "" : ", ") + candidate.string();
  }
  EXPECT_EQ(loaded.error().text(), "the example module is missing; searched " + searched);
}

TEST(ProgramModule, AFileThatIsNoModuleOrLacksTheEntryIsRefused) {
  testing::TempDir dir;
  const fs::path not_a_module = dir / "libtext.so";
  std::ofstream(not_a_module) << "not a shared object\n";
  const auto text = load_program_module_file(not_a_module, "entry", "the example module");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().text().starts_with("the example module could not be loaded: ")) << text.error();

  // A real module of this build, asked for an entry it does not have. The module resolves the text writer
  // from the program, as in the conversion child; writing through it here links it into this program too
  // (a test program built apart from the conversion lacks it otherwise, and the module does not load).
  document_conversion::BoundedTextWriter writer;
  ASSERT_TRUE(writer.write("linked"));
  const fs::path reader = program_module_candidates(document_conversion::kPdfReaderModuleFile).back();
  ASSERT_TRUE(fs::exists(reader)) << reader;
  const auto wrong_entry = load_program_module_file(reader, "no_such_entry", "the example module");
  ASSERT_FALSE(wrong_entry);
  EXPECT_EQ(wrong_entry.error().text(),
            "the example module could not be loaded: " + reader.string() + " has no entry no_such_entry");
  EXPECT_TRUE(load_program_module_file(reader, document_conversion::kPdfReaderModuleEntry, "the PDF reader"));
}

}  // namespace
}  // namespace corvalune::platform
