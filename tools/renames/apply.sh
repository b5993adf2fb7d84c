#!/usr/bin/env bash
# ONE-OFF: run once from any directory of the merged tree, build, commit the result, then delete this
# script and its folder (tools/renames/). It is not part of the build and nothing calls it.
#
# Renames names that did not say what they hold, mechanically, on whatever tree it runs in (so it can run
# after every branch is merged): `git mv` for files and folders, perl substitutions for the code that names
# them. Running it twice changes nothing the second time. It touches src/, tests/, bench/, README.md.
#
#   src/macos_notification/notification_permission.{h,cpp}  -> src/notification_permission/permission.{h,cpp}
#     module and namespace macos_notification                 -> notification_permission
#   src/audio_import/file_start.{h,cpp}                       -> src/audio_start_time/file_start.{h,cpp}
#     module and namespace audio_import                       -> audio_start_time
#   src/mcp/transcript_search.{h,cpp}                         -> src/search/transcripts/transcript_search.{h,cpp}
#     namespace mcp (for its names)                           -> search::transcripts (new module search/transcripts;
#     `recordings` depends on it instead of `mcp`, `mcp` on it instead of search/index and search/ranking)
#   workflows::WorkflowManager                                -> workflows::MeetingWorkflows
#   role_workflows::WorkflowManager                           -> role_workflows::WorkflowRuns
#   src/sidecar/capture_settings.{h,cpp}                      -> src/sidecar/recording_settings.{h,cpp}
#     install_capture_settings_commands                       -> install_recording_settings_commands
#     register_capture_settings_states                        -> register_recording_settings_states
#
# It stops with a message when it meets something it cannot rename on its own (then fix that by hand and
# run it again).

set -euo pipefail
cd "$(git rev-parse --show-toplevel)"

readonly paths=(src tests bench README.md)

# Files (NUL-separated) under the usual paths whose text matches the Perl regex $1.
files_matching() {
  git grep -lzP -e "$1" -- "${paths[@]}" || true
}

# Applies the Perl substitution $2 to every file matching the Perl regex $1.
substitute() {
  local pattern=$1 expression=$2
  files_matching "$pattern" | xargs -0 -r perl -pi -e "$expression"
}

# git mv $1 $2 unless $1 is gone already (a second run).
move() {
  local from=$1 to=$2
  if [[ -e $from ]]; then
    mkdir -p "$(dirname "$to")"
    git mv "$from" "$to"
  elif [[ ! -e $to ]]; then
    echo "apply.sh: neither $from nor $to exists" >&2
    exit 1
  fi
}

# In src/CMakeLists.txt, module $1's DEPENDS list gains $2 (unless empty) and loses the modules listed in
# $3 (space-separated); the list is written back sorted, on one line.
edit_depends() {
  MODULE=$1 ADD=$2 REMOVE=$3 perl -0pi -e '
    my ($module, $add, $remove) = @ENV{qw(MODULE ADD REMOVE)};
    my %removed = map { $_ => 1 } split " ", $remove;
    s{(corvalune_module\(\Q$module\E\s[^)]*?\bDEPENDS\s+)([^)]*?)(?=\s+[A-Z_]{3,}\b|\s*\))}{
      my ($head, $list) = ($1, $2);
      my @depends = grep { !$removed{$_} } split " ", $list;
      push @depends, $add if $add ne "" && !grep { $_ eq $add } @depends;
      $head . join(" ", sort @depends)
    }se or die "apply.sh: no DEPENDS list for $module in src/CMakeLists.txt\n";
  ' src/CMakeLists.txt
}

# --- the desktop's notification permission ------------------------------------------------------------------
move src/macos_notification src/notification_permission
move src/notification_permission/notification_permission.h src/notification_permission/permission.h
move src/notification_permission/notification_permission.cpp src/notification_permission/permission.cpp
substitute 'macos_notification/notification_permission\.h' \
  's{macos_notification/notification_permission\.h}{notification_permission/permission.h}g'
# Whole words only: `request_macos_notification_permission` and the like stay.
substitute '\bmacos_notification\b' 's{\bmacos_notification\b}{notification_permission}g'

# --- the start time of an imported audio file ---------------------------------------------------------------
move src/audio_import src/audio_start_time
substitute '"audio_import/' 's{"audio_import/}{"audio_start_time/}g'
substitute '\baudio_import::|corvalune::audio_import\b' \
  's{corvalune::audio_import\b}{corvalune::audio_start_time}g; s{(?<![\w:])audio_import::}{audio_start_time::}g'
substitute '`audio_import/`' 's{`audio_import/`}{`audio_start_time/`}g'
# The module's name in CMake, not sidecar/audio_import.cpp nor audio_import_* names.
perl -pi -e 's{(?<![\w/.])audio_import(?![\w/.])}{audio_start_time}g' src/CMakeLists.txt

# --- the transcript search, out of mcp ------------------------------------------------------------------------
readonly search_names='TranscriptPassage|kUnmappedChunk|kTooManyPassages|search_worker_request|scoped_transcript_search|indexed_transcript_search|analyze_texts|highlight_texts'
move src/mcp/transcript_search.h src/search/transcripts/transcript_search.h
move src/mcp/transcript_search.cpp src/search/transcripts/transcript_search.cpp
perl -pi -e 's{corvalune::mcp\b}{corvalune::search::transcripts}g' \
  src/search/transcripts/transcript_search.h src/search/transcripts/transcript_search.cpp
# Inside corvalune::search::transcripts, `search::index` names corvalune::search::index as before.
substitute '"mcp/transcript_search\.h"' 's{"mcp/transcript_search\.h"}{"search/transcripts/transcript_search.h"}g'
substitute "\\bmcp::($search_names)\\b" "s{\\bmcp::($search_names)\\b}{search::transcripts::\$1}g"
# mcp's own files named them without a namespace.
{ git grep -lzP -e "(?<![\\w:])($search_names)\\b" -- src/mcp || true; } | xargs -0 -r perl -pi -e \
  "next if /^#include/; s{(?<![\\w:])(TranscriptPassage|kUnmappedChunk|kTooManyPassages|search_worker_request|scoped_transcript_search|indexed_transcript_search)\\b}{search::transcripts::\$1}g"
# The module, declared after the search modules it uses.
if ! grep -q '^corvalune_module(search/transcripts ' src/CMakeLists.txt; then
  grep -q '^corvalune_module(search/ranking ' src/CMakeLists.txt ||
    { echo "apply.sh: no search/ranking declaration to place search/transcripts after" >&2; exit 1; }
  perl -0pi -e 's{^(corvalune_module\(search/ranking [^\n]*\n)}{$1corvalune_module(search/transcripts LAYER feature DEPENDS base search/index search/ranking store)\n}m' \
    src/CMakeLists.txt
fi
# recordings and mcp depend on it; mcp keeps search/index and search/ranking only while it includes them.
edit_depends recordings search/transcripts mcp
mcp_unused=()
git grep -q -e 'search/index/' -- src/mcp || mcp_unused+=(search/index)
git grep -q -e 'search/ranking/' -- src/mcp || mcp_unused+=(search/ranking)
edit_depends mcp search/transcripts "${mcp_unused[*]}"
# src/README.md: the module in the layer table and in the search paragraph, out of the mcp paragraph.
perl -pi -e 's{`search/ranking/`, (?!`search/transcripts/`)}{`search/ranking/`, `search/transcripts/`, }' src/README.md
perl -0pi -e 's{ Also the transcript search over the local index \(whole\n  history and scoped, passages with excerpts, semantic narrowing and highlights\), also behind the\n  `search_transcript` command\. The other tools:}{ The other tools:}' src/README.md
if ! grep -q '`transcripts/` the transcript search' src/README.md; then
  perl -0pi -e 's{(`ranking/` query terms and the speaker-bound row reader;)}{$1 `transcripts/` the transcript search over\n  the local index (whole history and scoped, passages with excerpts, semantic narrowing and highlights)\n  behind the `search_transcript` command and the MCP tools;}' src/README.md
fi

# --- the two WorkflowManager classes -------------------------------------------------------------------------
# Qualified names first; then, in each file still naming it bare, by the namespace the name appears in
# (the last `namespace` opened above it) or, outside both, by which of the two the file names qualified.
substitute '\brole_workflows::WorkflowManager\b' 's{\brole_workflows::WorkflowManager\b}{role_workflows::WorkflowRuns}g'
substitute '(?<!role_)\bworkflows::WorkflowManager\b' 's{(?<![\w])workflows::WorkflowManager\b}{workflows::MeetingWorkflows}g'
perl -pi -e 's{the `WorkflowManager` \(`manager`}{the `MeetingWorkflows` (`manager`}' src/README.md
files_matching '\bWorkflowManager\b' | while IFS= read -r -d '' file; do
  FILE=$file perl -e '
    local $/; my $text = <STDIN>;
    my $meeting = $text =~ /(?<!role_)\bworkflows::MeetingWorkflows\b/ || $ENV{FILE} =~ m{^(src|tests)/workflows/};
    my $role = $text =~ /\brole_workflows::WorkflowRuns\b/ || $ENV{FILE} =~ m{^(src|tests)/role_workflows/};
    my $fallback = $meeting && !$role ? "MeetingWorkflows" : $role && !$meeting ? "WorkflowRuns" : "";
    my ($out, $current, $unresolved) = ("", "", 0);
    for my $line (split /(?<=\n)/, $text) {
      if ($line =~ /^\s*namespace\s+(?:corvalune::)?(\w+)/) { $current = $1; }
      my $name = $current eq "workflows" ? "MeetingWorkflows"
               : $current eq "role_workflows" ? "WorkflowRuns" : $fallback;
      if ($line =~ /\bWorkflowManager\b/) {
        if ($name) { $line =~ s/\bWorkflowManager\b/$name/g; } else { $unresolved = 1; }
      }
      $out .= $line;
    }
    print $out;
    exit($unresolved ? 3 : 0);
  ' <"$file" >"$file.renamed" && status=0 || status=$?
  if [[ $status -ne 0 && $status -ne 3 ]]; then rm -f "$file.renamed"; exit "$status"; fi
  cat "$file.renamed" >"$file" && rm -f "$file.renamed"
  if [[ $status -eq 3 ]]; then
    echo "apply.sh: $file names WorkflowManager where it cannot tell which; rename it by hand" >&2
    exit 1
  fi
done

# --- the recording-settings commands of the capture service bridge ---------------------------------------------
move src/sidecar/capture_settings.h src/sidecar/recording_settings.h
move src/sidecar/capture_settings.cpp src/sidecar/recording_settings.cpp
substitute 'sidecar/capture_settings\.(h|cpp)' 's{sidecar/capture_settings\.(h|cpp)}{sidecar/recording_settings.$1}g'
substitute '\b(install_capture_settings_commands|register_capture_settings_states)\b' \
  's{\binstall_capture_settings_commands\b}{install_recording_settings_commands}g; s{\bregister_capture_settings_states\b}{register_recording_settings_states}g'

# --- what is left ---------------------------------------------------------------------------------------------
left=$(git grep -nP -e '\bmacos_notification\b|"audio_import/|\baudio_import::|mcp/transcript_search|\bWorkflowManager\b|sidecar/capture_settings\.|\b(install|register)_capture_settings_' -- "${paths[@]}" || true)
if [[ -n $left ]]; then
  echo "apply.sh: old names are left:" >&2
  echo "$left" >&2
  exit 1
fi
echo "apply.sh: renamed; build, run layer_check and the tests, commit, then delete tools/renames/."
