#pragma once
// Every sentence live translation shows or answers, in one place so tests can name them.

#include <string_view>

#include "base/sentence.h"

namespace corvalune::translation {

inline constexpr std::string_view kStateUnavailableText = "Local translation state is unavailable.";
inline constexpr std::string_view kSetUpModelText = "Set up the local language model before translating.";
inline constexpr std::string_view kCheckModelPrefix = "Check the translation model: ";

// The translation run's failures, shown as the state's detail.
inline constexpr base::SentenceKey kPaused = "Local translation paused: {0}";
inline constexpr std::string_view kPrepareInputPrefix = "Prepare local translation input: ";
inline constexpr std::string_view kIncompleteJsonText = "The local translation model returned incomplete JSON.";
inline constexpr std::string_view kInvalidJsonText = "The local translation model returned invalid JSON.";
inline constexpr std::string_view kItemCountText = "The local translation model omitted or added transcript items.";
inline constexpr std::string_view kChangedIdText = "The local translation model changed a transcript item ID.";
inline constexpr std::string_view kUnusableText = "The local translation model returned an unusable translation.";

}  // namespace corvalune::translation
