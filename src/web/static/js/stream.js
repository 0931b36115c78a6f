// The live event stream, one per browser: nothing else in the application
// opens an EventSource. connectEvents() below is its only entry.
import { STREAM_NAME } from './prefs.js';

const EVENT_TYPES = [
  'hello',
  'run.started',
  'run.finished',
  'progress',
  'jobs.changed',
  'servers.changed',
  'settings.changed',
  'update.available',
];

// The service speaks HTTP/1.1, where a browser keeps at most six connections
// per host and a stream holds one for as long as it is open: a stream per tab
// left the seventh tab nothing to load with. So the tabs of a browser share
// one stream. One tab holds it and passes every event and every change of its
// state on a BroadcastChannel named STREAM_NAME; the others listen there.
//
// Who holds it is settled by a Web Lock of the same name where the browser
// has Web Locks: the others wait for the lock, and the browser hands it to
// one of them when the holder's tab closes. (Chromium does not freeze a
// background tab that holds a Web Lock, so a hidden holder keeps passing
// events on.) Web Locks exist only in secure contexts (https, localhost), and
// the service is mostly opened at a plain-http LAN address: there the tabs
// elect the holder over the channel itself (channelElection below).

// Without a BroadcastChannel every tab has a stream of its own; a tab hidden
// this long gives its connection back until it is shown again.
const HIDDEN_GRACE_MS = 60_000;

// The election over the channel. A follower asks whether the holder is still
// there this often, and takes it for gone when no answer comes in time; a
// claim waits this long for rival claims and for a holder to speak up.
const PROBE_MS = 3000;
const ANSWER_MS = 1000;
const CLAIM_MS = 300;

// One EventSource, reported through the callbacks; returns what closes it.
// The browser reconnects a dropped stream by itself; every error reports the
// stream as down so pages fall back to polling until it opens again.
function openStream(onEvent, onState) {
  let source;
  try {
    source = new EventSource('/api/events');
  } catch {
    onState(false);
    return () => {};
  }
  source.onopen = () => onState(true);
  source.onerror = () => onState(false);
  for (const type of EVENT_TYPES) {
    source.addEventListener(type, (ev) => {
      let data = null;
      if (ev.data) {
        try {
          data = JSON.parse(ev.data);
        } catch {
          data = null;
        }
      }
      onEvent(type, data);
    });
  }
  return () => source.close();
}

// connectEvents(onEvent(type, data), onState(connected), onSignedOut(expired))
//   -> {close(signOut?)}
// Each tab sees the stream as if it were its own: its first "hello" comes
// when it joins, a later one only after the stream was down or changed hands
// (events may have been missed, so pages read again). close('signed-out') or
// close('expired') tells the other tabs, whose onSignedOut runs: a stream must
// not outlive the session, and the server does not end one on sign-out.
export function connectEvents(onEvent, onState, onSignedOut = () => {}) {
  if (typeof BroadcastChannel !== 'function') return ownStream(onEvent, onState);

  const channel = new BroadcastChannel(STREAM_NAME);
  // Starts with the time, so that of two holders after a race the older tab
  // (the smaller id) keeps the stream.
  const me = `${Date.now()}-${Math.random()}`;
  let closeStream = null; // set while this tab holds the stream
  // The holder's stream state and last hello, for tabs that join later.
  let connected = false;
  let hello;

  // A channel does not deliver to its sender: the holder calls its own
  // callbacks and tells the others.
  const setState = (now) => {
    connected = now;
    onState(now);
    channel.postMessage({ kind: 'state', connected: now });
  };
  const pass = (type, data) => {
    if (type === 'hello') hello = data;
    onEvent(type, data);
    channel.postMessage({ kind: 'event', type, data });
  };

  // What an election needs of this tab.
  const tab = {
    me,
    post: (msg) => channel.postMessage(msg),
    holds: () => closeStream !== null,
    connected: () => connected,
    take() {
      // Taking over: down until this tab's own stream opens.
      setState(false);
      closeStream = openStream(pass, setState);
    },
    drop() {
      if (closeStream) closeStream();
      closeStream = null;
    },
  };
  const election = navigator.locks ? lockElection(tab) : channelElection(tab);

  channel.onmessage = ({ data: msg }) => {
    if (!msg) return;
    if (msg.kind === 'signed-out') {
      onSignedOut(!!msg.expired);
      return;
    }
    // First, as it may make this tab give the stream up.
    election.hear(msg);
    if (closeStream) {
      if (msg.kind === 'join') channel.postMessage({ kind: 'welcome', to: msg.from, connected, hello });
    } else if (msg.kind === 'event') onEvent(msg.type, msg.data);
    else if (msg.kind === 'state' || msg.kind === 'lead') onState(msg.connected);
    else if (msg.kind === 'welcome' && msg.to === me) {
      if (msg.hello !== undefined) onEvent('hello', msg.hello);
      onState(msg.connected);
    }
  };
  channel.postMessage({ kind: 'join', from: me });

  return {
    close(signOut) {
      if (signOut) channel.postMessage({ kind: 'signed-out', expired: signOut === 'expired' });
      election.leave();
      channel.close();
    },
  };
}

function lockElection(tab) {
  const leave = new AbortController();
  let release = null; // set while this tab holds the lock
  navigator.locks
    .request(STREAM_NAME, { signal: leave.signal }, () => {
      if (leave.signal.aborted) return undefined;
      tab.take();
      return new Promise((resolve) => {
        release = resolve;
      });
    })
    .catch(() => {}); // left while still waiting for the lock
  return {
    hear() {},
    leave() {
      leave.abort();
      tab.drop();
      if (release) release();
      release = null;
    },
  };
}

// The holder elected over the channel, for browsers without Web Locks.
// Messages: "ping" (is a holder there?), answered by "pong"; "claim" (this
// tab would hold it); "lead" (this tab holds it, with its stream state);
// "resign" (the holder is leaving).
//
// A hidden tab's timers are throttled, down to once a minute, but channel
// messages reach it at once. So the holder keeps its place by answering
// messages only and has no timer of its own; only the followers time
// anything, and a late timer there merely probes less often.
function channelElection(tab) {
  let rivals = null; // the ids claiming along with this tab, while it claims
  let unanswered = 0; // the timer of a ping no holder has answered yet
  let deciding = 0;

  const announce = () => tab.post({ kind: 'lead', from: tab.me, connected: tab.connected() });

  const probe = () => {
    if (tab.holds() || rivals || unanswered) return;
    unanswered = setTimeout(claim, ANSWER_MS);
    tab.post({ kind: 'ping' });
  };

  // Every claimant hears every claim within the wait, so all of them pick
  // the same smallest id; one that misses a claim ends as a second holder,
  // which the holders sort out between them (hear, below).
  function claim() {
    clearTimeout(unanswered);
    unanswered = 0;
    if (tab.holds() || rivals) return;
    rivals = [];
    tab.post({ kind: 'claim', from: tab.me });
    // Hearing a holder (heardHolder) or leaving cancels the wait.
    deciding = setTimeout(() => {
      const won = rivals.every((id) => id > tab.me);
      rivals = null;
      if (won) {
        tab.take();
        announce();
      }
      // A winner that never takes the stream is found out by the next probe.
    }, CLAIM_MS);
  }

  // Someone else holds the stream after all: stop asking and claiming.
  const heardHolder = () => {
    clearTimeout(unanswered);
    clearTimeout(deciding);
    unanswered = 0;
    rivals = null;
  };

  // A closing tab hands over at once rather than after a probe's time-out,
  // and so does one the browser is about to freeze (a frozen holder answers
  // nothing, yet may keep its connection); a tab that crashes is found out by
  // the probes. Back from the cache or thawed, the tab follows and probes.
  const resign = () => {
    if (!tab.holds()) return;
    tab.drop();
    tab.post({ kind: 'resign' });
  };

  const timer = setInterval(probe, PROBE_MS);
  window.addEventListener('pagehide', resign);
  document.addEventListener('freeze', resign);
  probe(); // a new tab asks at once

  return {
    hear(msg) {
      if (tab.holds()) {
        if (msg.kind === 'ping') tab.post({ kind: 'pong', from: tab.me });
        else if (msg.kind === 'claim') announce();
        else if (msg.kind === 'lead' || msg.kind === 'pong') {
          // Two holders after a race: the larger id gives way, without a word
          // to the others (the stream stays up, only its holder changes); the
          // smaller one speaks up so that the other hears it.
          if (msg.from < tab.me) tab.drop();
          else announce();
        }
      } else if (msg.kind === 'pong' || msg.kind === 'lead') heardHolder();
      else if (msg.kind === 'claim') rivals?.push(msg.from);
      else if (msg.kind === 'resign') claim();
    },
    leave() {
      clearInterval(timer);
      clearTimeout(unanswered);
      clearTimeout(deciding);
      window.removeEventListener('pagehide', resign);
      document.removeEventListener('freeze', resign);
      resign();
    },
  };
}

// The stream of a browser without BroadcastChannel: one per tab, closed while
// the tab is hidden for long. Shown again, the tab's new stream says "hello"
// once more, so its pages read again.
function ownStream(onEvent, onState) {
  let closeStream = openStream(onEvent, onState);
  let timer = 0;
  const onVisibility = () => {
    clearTimeout(timer);
    if (document.visibilityState === 'hidden') {
      timer = setTimeout(() => {
        closeStream();
        closeStream = null;
        onState(false);
      }, HIDDEN_GRACE_MS);
    } else if (!closeStream) {
      closeStream = openStream(onEvent, onState);
    }
  };
  document.addEventListener('visibilitychange', onVisibility);
  onVisibility(); // a tab opened in the background starts its wait now
  return {
    close() {
      clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisibility);
      if (closeStream) closeStream();
      closeStream = null;
    },
  };
}
