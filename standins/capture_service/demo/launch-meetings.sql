-- Two scripted meetings for trying every Discover route, as a history file that Settings › General ›
-- "Move to another computer" imports: `sqlite3 launch-meetings.corvalune < launch-meetings.sql` writes the
-- shipped file. Nothing here was recorded or transcribed. Between the two meetings the launch budget is
-- raised from 40,000 to 55,000 euros (and Tomas agrees to the raise), the vendor contract moves from started
-- to signed, Tomas's demo day is corrected from Tuesday to Thursday, and each meeting takes a decision.
-- Nadia and Tomas are the other side of the call ("system"), each under their own name: a "microphone" row
-- is the person using the application, whom every view names "Me".
CREATE TABLE export_manifest(key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO export_manifest VALUES ('format', 'corvalune-history'), ('format_version', '1');
-- The summaries are written in the current summary format (summary_version 4), so the application keeps
-- them instead of writing its own.
CREATE TABLE sessions(id INTEGER, started_at INTEGER, ended_at INTEGER, title TEXT, summary TEXT,
                      summary_updated_at INTEGER, summary_version INTEGER);
INSERT INTO sessions VALUES
  (1, 1793613600, 1793615400, 'Launch budget planning',
   '## Decisions' || char(10) || '- The beta ships on March 3 [#12000]' || char(10) ||
   '## Discussed' || char(10) || '- The launch budget is set at 40,000 euros [#4000]' || char(10) || '- Tomas started the vendor contract [#8000]',
   1793615400, 4),
  (2, 1794823200, 1794825000, 'Launch budget review',
   '## Decisions' || char(10) || '- The launch budget is raised to 55,000 euros [#4000]' || char(10) || '- The printed manual is dropped [#16000]' || char(10) ||
   '## Discussed' || char(10) || '- The vendor contract is signed [#12000]' || char(10) || '- Tomas presents the launch demo on Thursday [#20000]',
   1794825000, 4);
CREATE TABLE utterances(session_id INTEGER, idx INTEGER, stable_id TEXT, source TEXT, start_ms INTEGER,
                        end_ms INTEGER, ts INTEGER, speaker TEXT, text TEXT);
INSERT INTO utterances VALUES
  (1, 0, 'plan-1', 'system', 0, 3500, 1793613600, 'Nadia', 'Welcome to the launch planning; this meeting was written for the demo, nothing here was transcribed.'),
  (1, 1, 'plan-2', 'system', 4000, 7500, 1793613604, 'Nadia', 'We set the launch budget at 40,000 euros.'),
  (1, 2, 'plan-3', 'system', 8000, 11500, 1793613608, 'Tomas', 'I have started the vendor contract with the print shop.'),
  (1, 3, 'plan-4', 'system', 12000, 15500, 1793613612, 'Nadia', 'We decided that the beta ships on March 3.'),
  (1, 4, 'plan-5', 'system', 16000, 19500, 1793613616, 'Tomas', 'I will present the launch demo on Tuesday.'),
  (1, 5, 'plan-6', 'system', 30000, 33500, 1793613630, 'Nadia', 'Thanks; the budget review is in two weeks.'),
  (2, 0, 'review-1', 'system', 0, 3500, 1794823200, 'Nadia', 'Welcome back to the launch review; this meeting was written for the demo too.'),
  (2, 1, 'review-2', 'system', 4000, 7500, 1794823204, 'Nadia', 'We raised the launch budget to 55,000 euros.'),
  (2, 2, 'review-3', 'system', 8000, 11500, 1794823208, 'Tomas', 'Agreed, the raised budget covers the print shop.'),
  (2, 3, 'review-4', 'system', 12000, 15500, 1794823212, 'Tomas', 'The vendor contract is done; the print shop signed it yesterday.'),
  (2, 4, 'review-5', 'system', 16000, 19500, 1794823216, 'Nadia', 'We decided to drop the printed manual.'),
  (2, 5, 'review-6', 'system', 20000, 23500, 1794823220, 'Tomas', 'Correction: I will present the launch demo on Thursday, not Tuesday.'),
  (2, 6, 'review-7', 'system', 24000, 27500, 1794823224, 'Nadia', 'Thanks, that is everything for the launch review.');
CREATE TABLE session_labels(session_id INTEGER, label TEXT, created_at INTEGER);
INSERT INTO session_labels VALUES (1, 'Launch', 0), (2, 'Launch', 0);
