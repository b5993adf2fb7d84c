// The text of the built-in help guides. Search results, excerpts and resource descriptions are computed
// from these texts, so keep their shape: "# " title first, the introduction as the first paragraph, then
// "## " sections; no other line may start with "# ".

#include <array>

#include "mcp_protocol/help_guides.h"

namespace corvalune::mcp_protocol {
namespace {

// The paragraph under the title has to stay on one physical line: guide_description returns a
// single line, so a wrapped introduction would give a description cut at the first break.
// sections_of splits this text into five sections, the introduction filed under the heading "Get
// started" and the four numbered ones. The numbers are part of the headings that search results
// show, but no query can match them, because help_query_terms drops runs of one character: "1.
// install" searches for "install" alone and scores 3 on "1. Install".
constexpr std::string_view kGetStarted = R"md(# Get started

Build and start Corvalune on this Linux desktop, let it hear the meeting, and make your first recording.

## 1. Install

Corvalune runs on Debian 12 (x64). From its source folder, scripts/run installs what it needs, builds it and starts it. With a desktop session it opens its window and a tray icon; without a display it serves the same pages on 127.0.0.1 and prints the address to open in a browser.

## 2. Allow audio

Corvalune hears the meeting through its capture service: the microphone, for your own voice, and the audio the desktop plays, for everyone else on the call. There is no permission prompt on Linux: choose the microphone in Settings under Recording.

## 3. Record

Press Record meeting in Meetings when the meeting starts. Live captions appear as people speak and are replaced by the final text a moment later. Your own microphone is labelled Me.

Press Stop when the meeting ends. The recording is saved in Meetings. A summary is written after the meeting once a local model is set up in Settings under Local AI (see the Discover guide).

Ask the people in the meeting for their consent before you record them.

## 4. Optional next steps

Connect a calendar so Corvalune can remind you as an online meeting starts, with Join & Listen to open the meeting and start recording in one step. "Open at login" is on by default, so Corvalune is ready when your desktop session starts; you can switch it off in Settings.
)md";

// A word in the title lifts only the sections that also contain it. For the query "recording",
// "Import a recording" scores 3 through its heading and "Your microphone" scores 2, from the
// title, because its body says "under Recording". "Speakers and names" has the word in neither
// heading nor body, so it is left out although the title matches. The section on other notetakers
// refers to the next guide by its title, so a changed title there needs a change here too.
constexpr std::string_view kRecording = R"md(# Recording

Choose the microphone, use Headphones mode, name the speakers, import audio, and bring transcripts over from Otter, Granola, Fireflies or Zoom.

## Your microphone

Corvalune uses your system's default microphone unless you choose another one in Settings under Recording. If you wear headphones, switch on Headphones mode: Corvalune then does not try to remove the other people's voices from your microphone, which keeps your own words clearer.

## Speakers and names

Corvalune separates the voices it hears. Your microphone is always Me; the other voices get labels such as Speaker 1 and Speaker 2. Click a label in the transcript to give it a name. Corvalune remembers voices you have named and suggests the name the next time it hears them.

## Meeting reminders

With a calendar connected, a small reminder appears as an online meeting starts. Press Join & Listen to open the meeting and start recording, or dismiss the reminder. Corvalune can also notice a meeting app using your microphone and offer to record.

## Import a recording

To transcribe a recording you already have, choose Import audio in Meetings and pick the file. Corvalune transcribes it on your computer and saves it like any other recording.

## Bring your meetings from Otter, Granola, Fireflies or Zoom

Meetings from other notetakers can come over, either by connecting the service or by importing the files you export from it. The Moving from another notetaker guide explains each one.

## Recording responsibly

By default Corvalune keeps no audio: only the transcript is saved. When you ask for it while troubleshooting, the audio is kept for 24 hours and then deleted. The camera watermark shows others that you are recording; it is a notice, not consent, so still ask people before you record them.
)md";

// File types are written with their dot, and search still finds them: the dot is not alphanumeric,
// so a word begins right after it. The query ".vtt" becomes the term "vtt" and gives two sections
// with score 1 and one hit each, which therefore keep their order in this text, the one with the
// "(.vtt)" download before "Anything else". The key "moving" is also the start of the next guide's
// key, which does no harm because help_guide compares whole keys.
constexpr std::string_view kMoving = R"md(# Moving from another notetaker

Bring your existing meetings over by connecting Granola, Otter or Fireflies, or by exporting files from your old notetaker by hand.

## Connect Granola, Otter or Fireflies

In Settings, open Connected apps and connect the service. Corvalune fetches your meetings and keeps them up to date, syncing every fifteen minutes while it runs. Press "Import transcripts" to fetch new meetings at once.

## Where the file import is

Choose Import in Meetings. You can pick one or several exported files, or paste text. Each file becomes one recording in Meetings.

## Otter.ai

In Otter, open a conversation, choose Export and pick text or SRT with timestamps and speaker names. Import the files into Corvalune.

## Granola

Granola is best connected directly. If you prefer files, copy a note's transcript and paste it into the import window, or save it as a Markdown file.

## Fireflies.ai

Connect Fireflies, or download transcripts as text, SRT or JSON from each meeting. The Moving from Fireflies.ai guide walks through it.

## Zoom

Zoom cloud recordings come with a transcript file (.vtt). Download it from the recording's page and import it.

## Anything else

Corvalune imports .txt, .md, .srt, .vtt and .json transcripts, and pasted text. Timestamps and speaker names are kept when the file has them.

## What carries over, and what stays behind

The transcript, its speakers and times, the meeting title and date come over. Summaries, comments and action items written by the other service stay behind; Corvalune writes its own summary after import. Audio is not copied.
)md";

// Several facts here are also stated in the guide before it: the fifteen-minute check, the "Import
// transcripts" button, the accepted download formats and what stays behind. Nothing ties the two
// texts together, so change them as a pair. The step numbers are plain text too: "What comes over,
// and what stays" stands between steps 3 and 4 without a number, and inserting a step means
// renumbering the later headings by hand.
constexpr std::string_view kMovingFromFireflies = R"md(# Moving from Fireflies.ai

Everything Fireflies transcribed for you can come over, by connecting your account or as downloaded files, and your later meetings are recorded on your computer without a bot joining the call.

## 1. Connect Fireflies

In Settings, open Connected apps and press Connect on the Fireflies.ai card, then sign in to Fireflies in your browser. Corvalune fetches your meetings and checks for new ones every fifteen minutes.

## 2. Or download by hand

Open each meeting in Fireflies, choose Download and pick a transcript format (text, SRT or JSON). Then choose Import in Meetings and select the files.

## 3. Audio you want transcribed here

If you downloaded the audio of a meeting, you can import it with Import audio and Corvalune transcribes it again on your computer.

## What comes over, and what stays

The transcripts, speakers, times, titles and dates come over. Fireflies' own summaries, soundbites and comments stay behind; Corvalune writes its own summary.

## 4. Stop the bot, then close the account

Once your meetings are here, switch off the Fireflies bot in your calendar settings so it no longer joins your calls. Close the account only after you have checked the result.

## Checking the result

Open Meetings and compare a few meetings with Fireflies: the number of meetings, their dates and the speaker names. Press "Import transcripts" in Settings under Connected apps if something recent is missing.
)md";

// Paragraphs of one section are searched as one body, and an excerpt may begin at a later
// paragraph. For "credentials" the first match in "Three places a calendar can come from" lies in
// the second paragraph; once white space is collapsed, the full stop after "works in every build"
// is followed by a space and counts as the end of a sentence, so the excerpt begins with the
// second paragraph. A paragraph that ended without a full stop would run into the next one there.
constexpr std::string_view kCalendars = R"md(# Calendars

A connected calendar lets Corvalune remind you as an online meeting starts, with Join & Listen; Listen itself never waits for a calendar.

## Three places a calendar can come from

The desktop's own calendar (Evolution), which includes every account you have added to it, works in every build.

Google Calendar (up to three accounts) and Outlook Calendar need sign-in credentials that a build may not carry; where this build has none, Settings under Calendars says so beside each of them. To see such a calendar anyway, add its account to the desktop's calendar.

## Connect

Open Settings, go to Calendars and choose the calendar. For Google and Outlook you sign in through your browser; for the desktop's calendar, you allow Corvalune to read it once.

## Reminders

When an online meeting is about to start, a reminder appears with the meeting's title. Join & Listen opens the meeting link and starts recording; the recording gets the meeting's title and participants.

## Disconnect

Each calendar is disconnected separately in Settings under Calendars. Corvalune only reads your calendars: nothing is ever written back to a calendar.
)md";

// The paragraph under "Move to another computer" is longer than the 400 characters an excerpt
// keeps, so what a reader sees depends on the word searched for. "history" matches in the first
// sentence, the excerpt starts at the top, and the closing warning that the file is not encrypted
// is cut off. "encrypted" starts the excerpt at that last sentence. Put a statement that must be
// seen early in its section, or give it a heading of its own.
constexpr std::string_view kAfterTheMeeting = R"md(# After the meeting

Find your recordings in Meetings, get summaries in the template you need, and fix words that were misheard.

## Meetings

Every finished recording is in Meetings, newest first. Search by title or by words that were said, and open a recording to read its transcript and summary.

## Summaries

A summary is written once the meeting ends. Choose a built-in template: General, Standup, 1:1, Sales call, Interview, Retro or planning, or Lecture. You can also write your own templates in Markdown, and write the summary again with another template at any time.

## Fix the transcript

Select a paragraph and choose "Edit paragraph" to correct it. To fix a word everywhere it was misheard, use "Replace text". Corrections are kept when the summary is written again.

## Delete a meeting

In Meetings, choose Delete on the meeting's row, then Confirm within three seconds. The recording goes with its transcript and summary; this cannot be undone.

## Move to another computer

Open Settings, go to General and choose Export history… under Move to another computer: one file carries your recordings with their transcripts, speaker names, summaries and labels, plus Discover answers, voice profiles, templates, agendas and workflow settings (not audio, connected services or downloaded models). On the new computer choose Import history… and pick that file; recordings already there stay as they are. The file is not encrypted: keep it private and delete it once it is imported.

## While you record

A running summary and the meeting's agenda are shown beside the live transcript. Choose "Translate into" to read the captions in another language while the meeting goes on.
)md";

// Only a full stop followed by a space ends a sentence for the excerpt; a question mark does not.
// Under "Ask", the full stop after the quoted sample question is what lets a search for
// "references" (term "reference") start its excerpt at "Discover searches your meetings". The
// first guide refers to this one by the name Discover, so keep that title in step with it.
constexpr std::string_view kDiscover = R"md(# Discover

Ask questions of your saved meetings; every answer points to the passages it comes from, and everything runs on your computer.

## Set up the local language model

Discover and summaries need a local language model. Use the built-in model, which downloads once, or connect Ollama if you already run it. Cloud models are refused, so your meetings never leave your computer.

## Ask

Type a question such as "What did we decide about the launch date?". Discover searches your meetings and answers with references to the passages it used; click a reference to open the transcript at that moment.

## Rating an answer

You can rate an answer to help improve Discover. This is the only time transcript text leaves your computer, and you are shown exactly what will be sent before anything is sent.
)md";

// The section splitter knows nothing of code fences. A line in the JSON block that began with "# "
// would vanish from the searched body, and one beginning with "## " would open a new section, so
// keep such lines, shell comments for example, out of fenced blocks. Quotes and braces need no
// escaping in the raw string, which ends only at a closing parenthesis followed by md and a quote.
// The key "ai-assistants" differs from the title: the key forms the URI, the title is what readers
// see.
constexpr std::string_view kAiAssistants = R"md(# Connect Claude Code or Codex

Give an AI assistant read-only MCP access to your saved recordings; it is off until you switch it on, and each assistant has its own permissions that you can narrow or revoke at any time.

## 1. Turn on the MCP server

Open Settings, go to Connected apps and switch on MCP Access. Corvalune then accepts connections from assistants on this computer only.

## 2. Add the assistant

Choose Add MCP client, give it a name and pick its permissions: listing recordings, reading transcripts, searching, summaries, participants and meetings. Choose which recordings it may see: from now on, all history, a date range, or selected recordings. Switch on "Expose saved speaker names" only if the assistant should see names you gave to speakers. The access token is shown once: copy it before you close the window.

## 3. Finish in Claude Code

Choose Claude Code and press Connect. Corvalune registers itself with the claude tool for your user. Start a new session or open /mcp to check that it is there.

## 3. Or finish in Codex

Choose Codex and press Connect; Corvalune registers itself with the codex tool. Restart the active Codex task so it loads the server. For Claude Desktop, save the desktop extension package, install it, and paste the access token when Claude Desktop asks for it.

## 4. Ask

Ask the assistant about your meetings, for example "Summarise what we agreed in yesterday's planning meeting". It searches the transcripts, reads the passages and quotes them.

## What it can and cannot do

An assistant can list, search and read completed recordings within its permissions, and see upcoming meetings without their join links. It cannot change or delete anything, cannot see a recording in progress, and every access is written to the access log in Settings. Revoking an assistant takes effect at once.

## Manual setup

For another assistant, add a stdio MCP server entry whose "command" is the path of corvalune-mcp and whose "env" holds the access token:

```json
{
  "command": "/path/to/corvalune/build/release/corvalune-mcp",
  "env": { "CORVALUNE_MCP_ACCESS_TOKEN": "<your access token>" }
}
```
)md";

// The heading "Use it" consists of stop words, so no query can match it and that section is found
// through its body alone. "dictation clipboard" gives it 2 for the title and 1 for the body, 3 in
// all, and the excerpt starts at "When typing is not possible there". Keep the telling words in
// the body, or use a more specific heading.
constexpr std::string_view kDictation = R"md(# Dictation

Hold a key anywhere on your desktop (an X display), speak, and let go: your words are typed at the cursor.

## Turn it on

Open Settings, go to Dictation, switch it on and choose the key to hold. Corvalune notices the key and types for you through the X display, so it needs a desktop session on X (on Wayland alone dictation is not available).

## Use it

Hold the key and speak; a small panel shows that Corvalune is listening. Let go and the text is typed where your cursor is. When typing is not possible there, the text is left on the clipboard so you can paste it.
)md";

// To add a guide, define its text above, add a row and raise the 9. A tenth row without that does
// not compile, but a size larger than the number of rows does: the spare entries are empty guides
// and would be listed as resources with an empty key. Row order decides the resource list and
// breaks ties in search. Keep keys unique, since help_guide returns the first match, and stable,
// since a changed key changes the resource's URI.
constexpr std::array<HelpGuide, 9> kGuides = {{
    {"get-started", kGetStarted},
    {"recording", kRecording},
    {"moving", kMoving},
    {"moving-from-fireflies", kMovingFromFireflies},
    {"calendars", kCalendars},
    {"after-the-meeting", kAfterTheMeeting},
    {"discover", kDiscover},
    {"ai-assistants", kAiAssistants},
    {"dictation", kDictation},
}};

}  // namespace

// Hands out a view, not a copy. The array and the string literals its entries point to have static
// storage, so the span, and any HelpGuide copied from it, stays valid for as long as the program
// runs.
std::span<const HelpGuide> help_guides() {
  return kGuides;
}

}  // namespace corvalune::mcp_protocol
