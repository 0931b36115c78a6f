// Light or dark: the user's choice when there is one, else the system's.
// Every change, chosen or followed, fires the window event "zq:theme" (the
// shell repaints its button, the settings page its control).
import { pref, setPref } from './prefs.js';

const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');

export function themeChoice() {
  const v = pref('theme');
  return v === 'dark' || v === 'light' ? v : null;
}

export function isDark() {
  const choice = themeChoice();
  return choice ? choice === 'dark' : darkQuery.matches;
}

export function applyTheme() {
  const choice = themeChoice();
  if (choice) document.documentElement.setAttribute('data-theme', choice);
  else document.documentElement.removeAttribute('data-theme');
}

export function setTheme(choice) {
  setPref('theme', choice === 'dark' || choice === 'light' ? choice : null);
  applyTheme();
  window.dispatchEvent(new Event('zq:theme'));
}

darkQuery.addEventListener('change', () => {
  if (!themeChoice()) window.dispatchEvent(new Event('zq:theme'));
});
