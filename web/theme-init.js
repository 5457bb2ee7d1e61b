// Puts the saved skin and colour theme on the root element before the first paint, so the page
// never flashes in the wrong colours. A classic script of its own: the page's policy refuses
// inline scripts.
//
// The saved choice lives in localStorage ("pellora-skin", "pellora-theme"). A theme of "system",
// or none saved, follows the desktop's colour scheme, and keeps following it while the page is
// open; the attributes written in the page are the last fallback.
(function () {
    "use strict";
    var root = document.documentElement;
    var darkQuery = null;
    try {
        darkQuery = window.matchMedia("(prefers-color-scheme: dark)");
    } catch (e) {
        darkQuery = null;
    }

    function saved(key) {
        try {
            return window.localStorage.getItem(key);
        } catch (e) {
            // Storage can be switched off; the page then uses its defaults.
            return null;
        }
    }

    function systemTheme() {
        if (darkQuery && darkQuery.matches) return "dark";
        try {
            if (window.matchMedia("(prefers-color-scheme: light)").matches) return "light";
        } catch (e) {
            // No media queries: fall back to the page's own attribute.
        }
        return null;
    }

    var skin = saved("pellora-skin");
    if (skin && /^[a-z][a-z0-9-]{0,31}$/.test(skin)) root.setAttribute("data-skin", skin);

    var initial = root.getAttribute("data-theme") === "dark" ? "dark" : "light";
    var preference = saved("pellora-theme");
    var followSystem = preference !== "light" && preference !== "dark";

    function apply() {
        var theme = followSystem ? systemTheme() || initial : preference;
        root.setAttribute("data-theme", theme);
    }
    apply();

    if (followSystem && darkQuery) {
        if (typeof darkQuery.addEventListener === "function") darkQuery.addEventListener("change", apply);
        else if (typeof darkQuery.addListener === "function") darkQuery.addListener(apply);
    }
})();
