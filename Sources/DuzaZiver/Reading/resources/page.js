const frames = new Map();
// Inline images per message, kept so a frame that loads after the host
// answered still gets them.
const cidMaps = new Map();

function post(message) {
  try { window.webkit.messageHandlers.velk.postMessage(message); } catch (e) {}
}

function esc(value) {
  return String(value).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// A message frame's document answers to names in the mail: an element
// named "body" or "images" stands in for the document's own property. The
// page reads frame documents only through these, taken from this page's
// own prototypes, which the mail cannot reach.
function getter(proto, name) {
  const get = Object.getOwnPropertyDescriptor(proto, name).get;
  return function (target) { return get.call(target); };
}
function method(proto, name) {
  const f = proto[name];
  return function (target) { return f.apply(target, Array.prototype.slice.call(arguments, 1)); };
}
const rootOf = getter(Document.prototype, 'documentElement');
const bodyOf = getter(Document.prototype, 'body');
const imagesOf = getter(Document.prototype, 'images');
const urlOf = getter(Document.prototype, 'URL');
const listen = method(EventTarget.prototype, 'addEventListener');
const closest = method(Element.prototype, 'closest');
const attribute = method(Element.prototype, 'getAttribute');
const selectAll = method(Element.prototype, 'querySelectorAll');
const nodeTypeOf = getter(Node.prototype, 'nodeType');
const adoptNode = method(Document.prototype, 'adoptNode');
const replaceChild = method(Node.prototype, 'replaceChild');
// Frame documents whose links go through the page.
const wired = new WeakSet();

// Resolving names is loading too: the first meta turns the frame's
// prefetching off before anything can turn it on.
function frameDoc(html) {
  return '<!doctype html><html><head><meta http-equiv="x-dns-prefetch-control" content="off"><meta charset="utf-8">' +
    '<style>:root{color-scheme:light}' +
    'body{margin:0;padding:14px 16px;background:#fff;color:#1d1d1f;font:14px/1.5 -apple-system,Helvetica,Arial,sans-serif;overflow-wrap:anywhere;word-break:break-word}' +
    'img{max-width:100%;height:auto}table{max-width:100%}pre{white-space:pre-wrap}</style></head><body>' +
    html + '</body></html>';
}

const htmlStyleOf = getter(HTMLElement.prototype, 'style');
const svgStyleOf = getter(SVGElement.prototype, 'style');

// The images CSS fetches in CORS mode, whose requests name this page as
// their origin: masks and shapes around floats. Their properties are
// dropped from a declaration block as the engine read it (escapes,
// prefixes, shorthands and variables resolved); true when there was one.
const corsImage = /^(-webkit-)?mask|^shape-outside$/;
function withoutCorsImages(style) {
  let dropped = false;
  for (let i = style.length - 1; i >= 0; i--) {
    const name = style[i];
    if (corsImage.test(name)) {
      style.removeProperty(name);
      dropped = true;
    }
  }
  return dropped;
}
function rulesWithoutCorsImages(rules) {
  let dropped = false;
  for (const rule of rules) {
    if (rule.style && withoutCorsImages(rule.style)) dropped = true;
    if (rule.cssRules && rulesWithoutCorsImages(rule.cssRules)) dropped = true;
  }
  return dropped;
}

// What of a mail never goes into its frame: hints and pragmas that resolve
// or connect ahead, documents nested in it (whose loads and prefetching
// are their own), and SVG references to other documents. Nor what makes an
// image's request name this page as its origin: the crossorigin attribute
// and the CSS images above.
const withheld = 'meta, link, iframe, frame, frameset, object, embed, portal, fencedframe, applet';
function withhold(body) {
  for (const element of selectAll(body, withheld)) element.remove();
  for (const element of selectAll(body, '[crossorigin]')) element.removeAttribute('crossorigin');
  for (const element of selectAll(body, '[style]')) {
    const style = element instanceof HTMLElement ? htmlStyleOf(element)
      : element instanceof SVGElement ? svgStyleOf(element) : null;
    if (style) withoutCorsImages(style);
  }
  for (const element of selectAll(body, 'style')) {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(element.textContent);
    if (rulesWithoutCorsImages(sheet.cssRules))
      element.textContent = Array.prototype.map.call(sheet.cssRules, function (rule) { return rule.cssText; }).join('\n');
  }
  for (const use of selectAll(body, 'use')) {
    for (const name of ['href', 'xlink:href']) {
      const target = attribute(use, name);
      if (target !== null && target.trim().charAt(0) !== '#') use.removeAttribute(name);
    }
  }
  for (const animation of selectAll(body, 'set, animate')) {
    if (/href$/i.test(attribute(animation, 'attributeName') || '')) animation.remove();
  }
}

// The mail is parsed apart from any frame, where nothing loads and no
// speculative reader fetches what the real parse never makes; cleaned, it
// takes the place of the frame's empty document as it is.
function fill(frame, html) {
  const doc = frame.contentDocument;
  const parsed = new DOMParser().parseFromString(frameDoc(html), 'text/html');
  const body = bodyOf(parsed);
  // A frameset in place of the body shows nothing of the mail.
  if (body && body.localName === 'body') withhold(body);
  else if (body) body.remove();
  replaceChild(doc, adoptNode(doc, rootOf(parsed)), rootOf(doc));
}

function fit(frame) {
  try {
    const doc = frame.contentDocument;
    const root = doc ? rootOf(doc) : null;
    if (!root) return;
    const body = bodyOf(doc);
    if (body) body.style.zoom = '1';
    const width = Math.max(root.scrollWidth, body ? body.scrollWidth : 0);
    const room = frame.clientWidth;
    if (body && room > 0 && width - room > 1) body.style.zoom = String(Math.max(0.5, room / width));
    frame.style.height = '0px';
    frame.style.height = Math.max(root.scrollHeight, body ? body.scrollHeight : 0) + 'px';
  } catch (e) {}
}

// The opening scroll to the last card waits until every frame has its
// height: before, the cards above it are shorter than they will be.
let unsized = 0;
let scrollTarget = null;
function scrollToLast() {
  if (scrollTarget) scrollTarget.scrollIntoView({ block: 'start' });
  scrollTarget = null;
}
function sized() {
  if (unsized > 0 && --unsized === 0) scrollToLast();
}

function onFrameClick(event) {
  let link = null;
  try {
    const target = event.target;
    if (target && nodeTypeOf(target) === Node.ELEMENT_NODE) link = closest(target, 'a[href], area[href]');
  } catch (e) {}
  if (!link) return;
  event.preventDefault();
  if (/^(https?|mailto):/i.test(attribute(link, 'href'))) post({ type: 'link', url: link.href });
}

function wire(frame, html) {
  const doc = frame.contentDocument;
  // The frame's first document is the empty one before its own.
  if (!doc || urlOf(doc) !== 'about:srcdoc' || wired.has(doc)) return;
  wired.add(doc);
  // Links are the page's first: on the document itself, before anything
  // of the mail can fail.
  listen(doc, 'click', onFrameClick, true);
  try { fill(frame, html); } catch (e) {}
  try {
    for (const image of imagesOf(doc)) listen(image, 'load', function () { fit(frame); });
  } catch (e) {}
  applyCids(frame);
  fit(frame);
  sized();
}

function applyCids(frame) {
  const map = cidMaps.get(Number(frame.getAttribute('data-mid')));
  if (!map) return;
  try {
    for (const image of imagesOf(frame.contentDocument)) {
      const source = attribute(image, 'src') || '';
      if (source.slice(0, 4).toLowerCase() !== 'cid:') continue;
      const key = source.slice(4);
      if (Object.prototype.hasOwnProperty.call(map, key)) image.src = map[key];
    }
  } catch (e) {}
}

function banner(m) {
  if (m.html === undefined) return '';
  const held = m.remoteImages && !ALLOW_IMAGES;
  if (!(m.trackers > 0) && !held) return '';
  const parts = [];
  if (held) parts.push('Remote images are hidden.');
  if (m.trackers > 0) parts.push(m.trackers + (m.trackers === 1 ? ' tracker blocked.' : ' trackers blocked.'));
  return '<div class="banner"><span>' + esc(parts.join(' ')) + '</span>' +
    (held ? '<button data-act="images">Load Images</button>' : '') + '</div>';
}

function chips(m) {
  if (!m.attachments || m.attachments.length === 0) return '';
  return '<div class="atts">' + m.attachments.map(function (a) {
    return '<div class="att" data-act="att" data-mid="' + m.id + '" data-sec="' + esc(a.section) + '" data-name="' +
      esc(a.name) + '"><div class="ic">' + a.icon + '</div><div><div class="nm">' + esc(a.name) +
      '</div><div class="sz">' + a.size + '</div></div></div>';
  }).join('') + '</div>';
}

// Each card's message id, for the host's record of the open cards.
const cardIds = new WeakMap();

function render() {
  const thread = document.getElementById('thread');
  let last = null;
  for (const m of MESSAGES) {
    const card = document.createElement('article');
    card.className = m.collapsed ? 'msg collapsed' : 'msg';
    cardIds.set(card, m.id);
    let body;
    if (m.failure !== undefined) body = '<div class="failed">' + esc(m.failure) + '</div>';
    else if (m.loading) body = '<div class="loading">Loading this message…</div>';
    else if (m.html !== undefined) body = '';
    else body = '<div class="text">' + (m.text !== undefined ? m.text : '') + '</div>' +
      (m.quoted !== undefined ? '<button class="more" data-act="quote" title="Show quoted text">•••</button>' +
        '<div class="quote">' + m.quoted + '</div>' : '');
    card.innerHTML =
      '<div class="head" data-act="toggle"><div class="av" style="background:' + m.color + '">' + esc(m.initials) +
      '</div><div class="who"><div><span class="name">' + esc(m.name) + '</span><span class="addr">' + esc(m.address) +
      '</span></div><div class="to">' + esc(m.to) + '</div><div class="snip">' + esc(m.snippet) + '</div></div>' +
      '<div class="time">' + esc(m.time) + '</div></div>' + banner(m) + '<div class="body">' + body + '</div>' + chips(m);
    thread.appendChild(card);
    if (!m.loading && m.html !== undefined) {
      const frame = document.createElement('iframe');
      frame.setAttribute('sandbox', 'allow-same-origin');
      frame.setAttribute('data-mid', String(m.id));
      card.querySelector('.body').appendChild(frame);
      frames.set(m.id, frame);
      unsized++;
      frame.addEventListener('load', function () { wire(frame, m.html); });
      frame.srcdoc = frameDoc('');
    }
    last = card;
  }
  if (MESSAGES.length > 2 && last) {
    scrollTarget = last;
    if (unsized === 0) scrollToLast();
    else setTimeout(scrollToLast, 3000); // a frame that never loads holds it no longer
  }
}

document.addEventListener('click', function (event) {
  const target = event.target;
  const acting = target && target.closest ? target.closest('[data-act]') : null;
  if (!acting) {
    const link = target && target.closest ? target.closest('a[href]') : null;
    if (link) {
      event.preventDefault();
      post({ type: 'link', url: link.href });
    }
    return;
  }
  const card = acting.closest('.msg');
  switch (acting.getAttribute('data-act')) {
  case 'toggle': {
    card.classList.toggle('collapsed');
    const frame = card.querySelector('iframe');
    if (frame) fit(frame);
    // The host renders anew as mail arrives, perhaps from a reading taken
    // before this click: it keeps the card as the user left it.
    post({ type: 'toggle', mid: cardIds.get(card), open: !card.classList.contains('collapsed'), page: location.href });
    break;
  }
  case 'images':
    post({ type: 'images' });
    break;
  case 'quote':
    if (acting.nextElementSibling) acting.nextElementSibling.classList.toggle('open');
    break;
  case 'att':
    post({ type: 'attachment', mid: Number(acting.getAttribute('data-mid')),
           section: acting.getAttribute('data-sec'), name: acting.getAttribute('data-name') });
    break;
  }
});

window.setCid = function (mid, map) {
  const frame = frames.get(mid);
  if (!frame) return;
  cidMaps.set(mid, Object.assign(cidMaps.get(mid) || {}, map));
  applyCids(frame);
  setTimeout(function () { fit(frame); }, 60);
};

window.addEventListener('resize', function () { for (const frame of frames.values()) fit(frame); });

render();
post({ type: 'ready', cids: MESSAGES.filter(function (m) { return m.hasCid; }).map(function (m) { return m.id; }) });
