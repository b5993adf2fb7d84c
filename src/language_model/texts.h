/*
 * Holds the wording as compile-time views of string literals, which live as long as the program,
 * so a view can be kept or returned without copying. Names ending in Text are complete sentences.
 * Those ending in Prefix stop after a colon and a space and need a detail appended, and those
 * ending in Format hold one {} for a value. Code that uses a constant has to follow its kind,
 * since nothing in the type tells them apart.
 */
#pragma once
// Every sentence the language model spine shows or answers, in one place so tests can name them.

#include <string_view>

#include "base/sentence.h"

namespace corvalune::language_model {

// Adjacent literals are joined without a separator, so the space before each closing quote is part
// of the sentence.
inline constexpr std::string_view kOffText =
    "Local AI is off. Choose Built-in or Ollama in Settings to use Discover, summaries, translation, and Live "
    "Assistance.";
inline constexpr std::string_view kMissingCommandNameText = "A local model command is missing its name.";
// "Unknown local model command: {command}"
inline constexpr std::string_view kUnknownCommandPrefix = "Unknown local model command: ";
// "A local model request is missing {key}."
inline constexpr std::string_view kMissingKeyFormat = "A local model request is missing {}.";
inline constexpr std::string_view kNoTokenLimitText = "A local model request has no token limit.";
inline constexpr std::string_view kCancelledBeforeQueueText =
    "The local model request was cancelled before it entered the queue.";
// "A local model request with id {id} is already active."
inline constexpr std::string_view kAlreadyActiveFormat = "A local model request with id {} is already active.";
inline constexpr std::string_view kRuntimeStoppedText = "The local AI runtime stopped before answering.";
inline constexpr std::string_view kNoAnswerInTimeText = "The on-device model did not answer in time.";
inline constexpr std::string_view kCaptureServiceNotRunningText = "The capture service is not running.";
inline constexpr std::string_view kCaptureServiceStoppedText = "The capture service stopped before answering.";
inline constexpr std::string_view kCancelledEventText = "The request was cancelled.";

// The executor and its queue.
inline constexpr std::string_view kQueueFullFormat =
    "The local AI queue is full ({} waiting jobs). Try again after the current work finishes.";
// The space after the colon belongs to the prefix; callers append the error text directly.
inline constexpr std::string_view kLockQueuePrefix = "Lock the native model queue: ";
inline constexpr std::string_view kWaitForWorkPrefix = "Wait for native model work: ";
// This sentence is about a choice that changed while the request waited; the next one is about a
// chosen model that cannot answer yet.
inline constexpr std::string_view kModelChangedText =
    "The selected local Ollama model changed before this request ran.";
inline constexpr std::string_view kModelNotReadyText = "The selected local Ollama model is not ready.";

// Status texts.
inline constexpr std::string_view kCheckingBuiltInText = "Checking the built-in model…";
// The ending is the single character "…", which takes three bytes in UTF-8, so size() is larger
// than the number of characters shown.
inline constexpr std::string_view kCheckingOllamaText = "Checking local Ollama…";
inline constexpr std::string_view kPreparingBuiltInText = "Preparing the built-in model…";
inline constexpr std::string_view kPreparingOllamaText = "Preparing the selected Ollama model…";

// Provider commands.
inline constexpr std::string_view kChooseProviderText = "Choose Off, the built-in model, or Ollama.";
inline constexpr std::string_view kDiscoverRunActiveText =
    "Wait for the current Discover run to finish before changing models.";
inline constexpr std::string_view kBusyText =
    "Wait for the current local AI request or model setup to finish before changing models.";
// validate_ollama_model_name answers this for an empty name and for one over
// kOllamaModelNameLimit. The number is written out here, so the two must change together. Length
// is tested first and in bytes: 150 two-byte letters make 300 bytes and get this sentence, not the
// one about characters.
inline constexpr std::string_view kModelNameLengthText = "Enter an Ollama model name between 1 and 200 characters.";
// The list must match is_name_character in selection.cpp. The same sentence also answers names
// whose characters are all allowed but which have an empty, "." or ".." piece, such as "a/../b".
inline constexpr std::string_view kModelNameCharactersText =
    "Use an Ollama model name containing letters, numbers, '.', '_', '-', '/', ':', or '+'.";
inline constexpr std::string_view kCheckProviderPrefix = "Check the Ollama provider: ";
inline constexpr std::string_view kCheckSelectedModelPrefix = "Check the selected local model: ";
inline constexpr std::string_view kCheckSelectedOllamaPrefix = "Check the selected Ollama model: ";
inline constexpr std::string_view kPreparePrefix = "Prepare the local model: ";
inline constexpr std::string_view kOllamaNotInstalledText = "Ollama is not installed in a recognized location.";
inline constexpr std::string_view kOpenOllamaPrefix = "Open Ollama: ";
// The time is spelled out in words, so a different limit needs a new sentence.
inline constexpr std::string_view kPreparationTimeoutText =
    "The local model did not finish preparing within two hours.";
inline constexpr std::string_view kTranslationSetupText =
    "Preparing the local language model. Translation will start automatically; you can leave Settings.";

// Where the settings view sends people who need Ollama.
inline constexpr std::string_view kOllamaDownloadUrl = "https://ollama.com/download";

}  // namespace corvalune::language_model
