// Tests of the theme script: which skin and colour theme it puts on the root element, from the
// saved choice, the desktop's colour scheme and the page's own attributes.
import test from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import vm from "node:vm";

const source = await readFile(new URL("../../web/theme-init.js", import.meta.url), "utf8");

// Runs the script against a root element with `attrs`, a storage holding `saved` (or one that
// throws), and a desktop colour scheme of "dark", "light" or none.
function run({ attrs = { "data-skin": "classic", "data-theme": "light" }, saved = {}, storageThrows = false, scheme = null }) {
    const attributes = new Map(Object.entries(attrs));
    const listeners = [];
    const desktop = { scheme };
    const query = (text) => ({
        get matches() {
            return text.includes(`(prefers-color-scheme: ${desktop.scheme})`);
        },
        addEventListener: (type, handler) => type === "change" && listeners.push(handler),
    });
    const storage = {
        getItem(key) {
            if (storageThrows) throw new Error("SecurityError");
            return Object.hasOwn(saved, key) ? saved[key] : null;
        },
    };
    const window = { localStorage: storage, matchMedia: query };
    const root = {
        getAttribute: (name) => attributes.get(name) ?? null,
        setAttribute: (name, value) => attributes.set(name, String(value)),
    };
    vm.runInNewContext(source, { window, document: { documentElement: root } });
    return {
        skin: () => attributes.get("data-skin"),
        theme: () => attributes.get("data-theme"),
        changeScheme(next) {
            desktop.scheme = next;
            for (const listener of listeners) listener();
        },
    };
}

test("the theme put on the page before its first paint", async (t) => {
    const cases = [
        ["nothing saved, no desktop scheme: the page's attribute", {}, "light"],
        ["nothing saved, page starts dark, no desktop scheme", { attrs: { "data-theme": "dark" } }, "dark"],
        ["nothing saved: the desktop's dark scheme", { scheme: "dark" }, "dark"],
        ["saved light wins over a dark desktop", { saved: { "pellora-theme": "light" }, scheme: "dark" }, "light"],
        ["saved dark wins over a light desktop", { saved: { "pellora-theme": "dark" }, scheme: "light" }, "dark"],
        ["saved system follows the desktop", { saved: { "pellora-theme": "system" }, scheme: "dark" }, "dark"],
        ["an unknown saved theme follows the desktop", { saved: { "pellora-theme": "purple" }, scheme: "light", attrs: { "data-theme": "dark" } }, "light"],
        ["storage switched off: the desktop's scheme", { storageThrows: true, scheme: "dark" }, "dark"],
        ["an unknown page attribute counts as light", { attrs: { "data-theme": "sepia" } }, "light"],
    ];
    for (const [name, options, want] of cases) await t.test(name, () => assert.equal(run(options).theme(), want));
});

test("the skin", async (t) => {
    const cases = [
        ["nothing saved keeps the page's skin", {}, "classic"],
        ["a saved skin replaces it", { saved: { "pellora-skin": "ocean-2" } }, "ocean-2"],
        ["a saved value that is no skin name is ignored", { saved: { "pellora-skin": 'x" onload="y' } }, "classic"],
        ["storage switched off keeps the page's skin", { storageThrows: true }, "classic"],
    ];
    for (const [name, options, want] of cases) await t.test(name, () => assert.equal(run(options).skin(), want));
});

test("a followed desktop scheme is tracked while the page is open; a saved one is not", () => {
    const following = run({ scheme: "light" });
    following.changeScheme("dark");
    assert.equal(following.theme(), "dark");

    const fixed = run({ saved: { "pellora-theme": "light" }, scheme: "light" });
    fixed.changeScheme("dark");
    assert.equal(fixed.theme(), "light");
});
