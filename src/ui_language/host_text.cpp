// The backend's own texts in Simplified Chinese. A text is translated only when it equals an entry
// exactly, a sentence with values by its template; placeholders such as {found} are filled in by the
// caller after translation.

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "ui_language/ui_language.h"

namespace corvalune::ui_language {
namespace {

// Keys must match their texts byte for byte, including the single "…" character and the "·" and
// "—" signs. An English text changed where it is used must change here too, or it appears
// untranslated without an error. The size is written out: a 49th entry does not compile until it
// is raised, and raising it too far leaves empty pairs at the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 48> kHostTexts{{
    {"Join & record separately", "加入并单独录音"},
    {"Meeting detected", "检测到会议"},
    {"Database version mismatch", "数据库版本不匹配"},
    {"Database could not be opened", "无法打开数据库"},
    {"Database schema: {found}. This app uses schema {expected} and can upgrade versions 2 through {expected}. "
     "Install a compatible Corvalune version. The database has not been changed.",
     "数据库架构版本：{found}。此应用使用架构版本 {expected}，可升级版本 2 至 {expected}。请安装兼容的 Corvalune "
     "版本。数据库未被更改。"},
    {"Corvalune stopped before starting its services. Your database has not been reset. Keep the database and its "
     "backups, and contact support.",
     "Corvalune 已在启动服务前停止。数据库未被重置。请保留数据库及其备份，并联系支持。"},
    {"Quit", "退出"},
    {"Corvalune — Private on-device AI meeting assistant", "Corvalune — 本机运行的私密 AI 会议助手"},
    {"Show Transcript", "显示转写"},
    {"Quit Corvalune", "退出 Corvalune"},
    {"Listen to computer audio", "聆听电脑音频"},
    {"Stop listening", "停止聆听"},
    {"Finalizing transcript…", "正在完成转写…"},
    {"Finalizing…", "正在完成…"},
    {"Listening…", "正在聆听…"},
    {"Listening to computer audio", "正在聆听电脑音频"},
    {"Needs attention", "需要注意"},
    {"Something went wrong", "出了点问题"},
    {"Ready", "就绪"},
    {"Ready — not listening", "就绪 — 未在聆听"},
    {"Downloading speech models…", "正在下载语音模型…"},
    {"Preparing transcription…", "正在准备转写…"},
    {"Preparing transcription · 0%", "正在准备转写 · 0%"},
    {"Preparing transcription · {0}%", "正在准备转写 · {0}%"},
    {"Finalizing the transcript…", "正在完成转写…"},
    {"Finishing current transcription…", "正在完成当前转写…"},
    {"Preparing speaker analysis…", "正在准备说话人分析…"},
    {"Preparing voice profiles…", "正在准备声纹档案…"},
    {"Speaker labels unavailable", "说话人标签不可用"},
    {"Voice annotation unavailable", "声纹标注不可用"},
    {"Speak naturally for 8 seconds…", "请自然地说话 8 秒…"},
    {"Microphone capture is unavailable on this audio route.", "当前音频路径无法采集麦克风。"},
    {"Capture service did not stop — restarting…", "采集服务未能停止 — 正在重启…"},
    {"The capture service keeps stopping. Restart Corvalune.", "采集服务反复停止。请重启 Corvalune。"},
    {"Listening could not start.", "无法开始聆听。"},
    {"The capture service reported an unknown error.", "采集服务报告了未知错误。"},
    {"Meeting starting now", "会议即将开始"},
    {"Join now and start listening?", "现在加入并开始聆听？"},
    {"Join & Listen", "加入并聆听"},
    {"Tell everyone and get permission before recording.", "录音前，请告知所有人并征得同意。"},
    {"Skip", "跳过"},
    {"Not now", "暂不"},
    {"Action item ready to review", "行动项待审核"},
    {"Stop recording?", "停止录音？"},
    {"the scheduled time", "预定时间"},
    {"Me", "我"},
    {"Me: {0}", "我：{0}"},
    {"Update to Corvalune {version}…", "更新到 Corvalune {version}…"},
}};

// Scans in order, so the first of two equal keys would win. The returned view points into the
// constant table and stays valid for the whole run. An empty result lets each caller choose its
// own fallback.
std::optional<std::string_view> chinese_of(std::string_view english) {
  for (const auto& [source, translated] : kHostTexts) {
    if (source == english) return translated;
  }
  return std::nullopt;
}

}  // namespace

// A text without an entry comes back in English instead of failing. Placeholders pass through
// unfilled: "Update to Corvalune {version}…" gives "更新到 Corvalune {version}…", and the caller then
// puts the version in.
std::string localize_host_text(bool chinese, std::string_view english) {
  if (!chinese) return std::string(english);
  return std::string(chinese_of(english).value_or(english));
}

// Looks up the unfilled template and fills in the values afterwards. The key "Preparing
// transcription · {0}%" with the argument 40 finds "正在准备转写 · {0}%" and gives "正在准备转写 · 40%". The
// arguments themselves are not translated, and a translation must keep the placeholders of its
// key.
std::string localize_host_sentence(bool chinese, const base::Sentence& sentence) {
  if (!chinese || !sentence.has_values()) return localize_host_text(chinese, sentence.text());
  const auto translated = chinese_of(sentence.key);
  // Without an entry for the template, the English sentence is shown with its values filled in.
  if (!translated) return sentence.text();
  return base::Sentence{std::string(*translated), sentence.args}.text();
}

}  // namespace corvalune::ui_language
