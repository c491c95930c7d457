// SPDX-License-Identifier: MIT
// The hub's actions: a JSON POST to /api/<name>; the answer's message when
// it was refused. The page's cookie carries the token.
export async function post(name, body) {
  try {
    const response = await fetch("api/" + name, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    const text = await response.text();
    let answer = {};
    try { answer = JSON.parse(text); } catch (e) { answer = { error: text.trim() }; }
    return { ok: response.ok, status: response.status, error: answer.error || "", answer };
  } catch (e) {
    return { ok: false, status: 0, error: "the hub did not answer (" + e.message + ")", answer: {} };
  }
}
