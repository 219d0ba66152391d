// The language menu.

function isLangMenuOpen() {
  return !els.langMenu.classList.contains('hidden');
}

function openLangMenu() {
  els.langMenu.classList.remove('hidden');
  els.langMenu.setAttribute('aria-hidden', 'false');
}

function closeLangMenu() {
  els.langMenu.classList.add('hidden');
  els.langMenu.setAttribute('aria-hidden', 'true');
}

function toggleLangMenu() {
  if (isLangMenuOpen()) closeLangMenu(); else openLangMenu();
}
