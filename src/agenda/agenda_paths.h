#pragma once
// Where the meeting workspace keeps its agenda files, and which names are agenda files.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace corvalune::agenda {

// Agenda files are small Markdown notes; anything larger is not one of ours.
inline constexpr std::uintmax_t kMaxAgendaBytes = 262'144;

// The "agendas" folder in the data folder.
std::filesystem::path directory_path(const std::filesystem::path& data_dir);

// A stem of 1 to 80 lowercase ASCII letters, digits or "-", then ".md". Such a name never leaves
// the agendas folder: it holds no separator, no dot before the extension and nothing hidden.
bool is_agenda_file_name(std::string_view name);

// Removes what saves that never finished left in the agendas folder: an agenda file's name with
// ".pending" after it (the agenda itself keeps its text from before). Each file it could not remove is
// named on standard error; a missing folder has none.
void remove_unfinished_saves(const std::filesystem::path& data_dir);

}  // namespace corvalune::agenda
