// The language menu and the sidebar: which is open is told to assistive
// technology (aria-expanded), the current language is marked, the focus goes
// into what opens and back to its button when it closes, and while the sidebar
// lies over the page in the narrow window Tab stays inside it.
//
// Owns: closeLangMenu, toggleLangMenu, markCurrentLanguage, openSidebar,
// closeSidebar, onSidebarKeydown, submitOnEnter. Uses: I18N (i18n); els
// (state); isFocusable (ui).
'use strict';

function isLangMenuOpen() {
  return !els.langMenu.classList.contains('hidden');
}

function openLangMenu() {
  els.langMenu.classList.remove('hidden');
  els.langMenu.setAttribute('aria-hidden', 'false');
  els.langBtn.setAttribute('aria-expanded', 'true');
  const current = els.langMenu.querySelector('[aria-current="true"]') || els.langMenu.querySelector('[data-lang]');
  if (current) current.focus();
}

// `returnFocus`: the focus was in the menu and goes back to its button.
function closeLangMenu(returnFocus) {
  const hadFocus = els.langMenu.contains(document.activeElement);
  els.langMenu.classList.add('hidden');
  els.langMenu.setAttribute('aria-hidden', 'true');
  els.langBtn.setAttribute('aria-expanded', 'false');
  if (returnFocus && hadFocus) els.langBtn.focus();
}

function toggleLangMenu() {
  if (isLangMenuOpen()) closeLangMenu(true); else openLangMenu();
}

function markCurrentLanguage() {
  const current = I18N.language;
  for (const option of els.langMenu.querySelectorAll('[data-lang]')) {
    if (option.dataset.lang === current) option.setAttribute('aria-current', 'true');
    else option.removeAttribute('aria-current');
  }
}

function isSidebarOverlay() {
  return getComputedStyle(els.openSidebar).display !== 'none';
}

function isSidebarOverlayOpen() {
  return els.sidebar.classList.contains('open') && isSidebarOverlay();
}

function openSidebar() {
  els.sidebar.classList.add('open');
  els.openSidebar.setAttribute('aria-expanded', 'true');
  els.closeSidebar.focus();
}

// In the narrow window the closed sidebar is hidden; focus inside it would be
// lost, so it goes back to the menu button (About moves it on to its panel).
function closeSidebar() {
  const hadFocus = els.sidebar.contains(document.activeElement);
  closeLangMenu(false);
  els.sidebar.classList.remove('open');
  els.openSidebar.setAttribute('aria-expanded', 'false');
  if (hadFocus && isSidebarOverlay()) els.openSidebar.focus();
}

// The open overlay covers the page's controls: Tab and Shift+Tab go round the
// sidebar's own controls (the language options too, while their menu is open)
// and never reach a control beneath it.
function keepTabInSidebar(e) {
  const stops = Array.from(els.sidebar.querySelectorAll('a[href], button, input, [tabindex]'))
    .filter((el) => el.tabIndex >= 0 && isFocusable(el));
  if (stops.length === 0) return;
  e.preventDefault();
  const at = stops.indexOf(document.activeElement);
  let next;
  if (at < 0) next = e.shiftKey ? stops.length - 1 : 0;
  else next = (at + (e.shiftKey ? stops.length - 1 : 1)) % stops.length;
  stops[next].focus();
}

// Escape closes the language menu first, then the sidebar overlay.
function onSidebarKeydown(e) {
  if (e.key === 'Tab' && !e.altKey && !e.ctrlKey && !e.metaKey) {
    if (isSidebarOverlayOpen()) keepTabInSidebar(e);
    return;
  }
  if (e.key !== 'Escape') return;
  if (isLangMenuOpen()) {
    closeLangMenu(true);
    e.preventDefault();
  } else if (isSidebarOverlayOpen()) {
    closeSidebar();
    e.preventDefault();
  }
}

// Enter in a panel's field does what its main button does (not while an input
// method is still composing, as for Japanese and Korean).
function submitOnEnter(container, button) {
  container.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing || e.keyCode === 229) return;
    if (!(e.target instanceof HTMLInputElement)) return;
    e.preventDefault();
    button.click();
  });
}
