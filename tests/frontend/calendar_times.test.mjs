// The Upcoming section's time texts: the relative start of a card, the day headings and the overview
// line, as the calendar script ships them, against local dates around their boundaries.

import test from 'node:test';
import assert from 'node:assert/strict';

import { loadScripts } from './load.mjs';

const MINUTE = 60_000;

function calendar() {
  const interpolate = (text, params) => String(text).replace(/\{(\w+)\}/g, (whole, name) => (params && name in params ? String(params[name]) : whole));
  const app = {
    byId: () => null, el: () => null, button: () => null, t: interpolate, translateHostText: (text) => text,
    dateLocale: () => 'en-US', invoke: async () => null, listen: async () => {}, errorDetail: String,
    switchTab: () => {}, revealSetting: () => {}, commandError: () => () => {}, reportCommandError: () => {},
    newestStates: () => ({ newest: (value) => value }),
    define(name, part) { this[name] = part; return part; },
  };
  return loadScripts(['calendar.js'], { CorvaluneApp: app }).CorvaluneApp.calendar;
}

const { meetingRelativeTime, meetingDay, upcomingMeetingStatus, meetingTime } = calendar();

test('a card says how soon its meeting starts, rounding minutes up and hours to the nearest', () => {
  const now = new Date(2027, 0, 15, 9, 0, 0).getTime();
  const cases = [
    [now - MINUTE, 'In progress'],
    [now, 'In progress'],
    [now + 1000, 'Starts in 1 minute'],
    [now + MINUTE + 1000, 'Starts in 2 minutes'],
    [now + 59 * MINUTE, 'Starts in 59 minutes'],
    [now + 60 * MINUTE, 'Starts in about 1 hour'],
    [now + 89 * MINUTE, 'Starts in about 1 hour'],
    [now + 90 * MINUTE, 'Starts in about 2 hours'],
    [now + 23 * 60 * MINUTE, 'Starts in about 23 hours'],
    [now + (23 * 60 + 40) * MINUTE, 'Online meeting'],
  ];
  for (const [start, expected] of cases) assert.equal(meetingRelativeTime(start, now), expected, `${(start - now) / 1000} s`);
});

test('day headings follow the local calendar date, across a month end', () => {
  const lateEvening = new Date(2027, 0, 31, 23, 30).getTime();
  const cases = [
    [new Date(2027, 0, 31, 0, 5).getTime(), 'Today'],
    [new Date(2027, 1, 1, 0, 5).getTime(), 'Tomorrow'],
    [new Date(2027, 1, 2, 9, 0).getTime(), 'Tuesday, Feb 2'],
    [Number.NaN, 'Upcoming'],
    [undefined, 'Upcoming'],
  ];
  for (const [start, expected] of cases) assert.equal(meetingDay(start, lateEvening), expected, String(start));
  assert.equal(meetingTime(undefined), 'the scheduled time');
});

test('the overview line counts meetings in progress and to come', () => {
  const now = new Date(2027, 0, 15, 9, 0).getTime();
  const at = (offset) => ({ start_ms: now + offset * MINUTE });
  assert.equal(upcomingMeetingStatus([at(-30), at(0), at(45)], now), '2 meetings in progress · 1 upcoming meeting');
  assert.equal(upcomingMeetingStatus([at(-5)], now), '1 meeting in progress');
  assert.equal(upcomingMeetingStatus([at(5), at(60)], now), '2 upcoming meetings');
  assert.equal(upcomingMeetingStatus([], now), 'No online meetings in the next two weeks');
});
