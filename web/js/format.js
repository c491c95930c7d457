// SPDX-License-Identifier: MIT
// How the page writes identifiers, data and times.
export function idText(id, extended) {
  return id.toString(16).toUpperCase().padStart(extended ? 8 : 3, "0");
}

export function timeText(micros) {
  const d = new Date(Math.floor(micros / 1000));
  const pad = (n, w) => String(n).padStart(w, "0");
  return pad(d.getHours(), 2) + ":" + pad(d.getMinutes(), 2) + ":" + pad(d.getSeconds(), 2) +
    "." + pad(Math.floor(micros % 1000000), 6);
}

export function element(tag, attributes, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attributes || {})) {
    if (k === "class") e.className = v; else if (k === "text") e.textContent = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}
