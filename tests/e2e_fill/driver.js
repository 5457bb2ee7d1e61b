// Drives the status page's portal panel as a person would: waits for the sample to fill the
// fields, starts the fill, types the passcode when it is asked for, finishes the review and waits
// for "done", taking a screenshot while the fill waits and once it is finished, and opens the
// page PDF. It reports the states it saw and the final status, then asks for the window to
// close.
const bridge = () => window.__PELLORA__;
const invoke = (command, args) => bridge().invoke(command, args);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const CODE = "482913";

const seen = [];
let panel = null;

// Waits (30 s at most) until `test` holds, noting every state the panel shows meanwhile.
async function until(what, test) {
    for (let i = 0; i < 300; i++) {
        panel ??= document.querySelector('section[aria-labelledby="portal-title"]');
        const state = panel?.dataset.state;
        if (state && seen[seen.length - 1] !== state) seen.push(state);
        if (panel && test(panel)) return;
        await sleep(100);
    }
    const shown = panel?.querySelector(".portal-fill")?.innerText.replace(/\s+/g, " ") ?? "no panel";
    throw new Error(`timed out waiting for ${what}; states seen: ${seen.join(", ")}; the panel shows: ${shown}`);
}

const byId = (id) => document.getElementById(id);
const visible = (id) => byId(id) && !byId(id).hidden && byId(id).offsetParent !== null;
const stateIs = (word) => (p) => p.dataset.state === word;

async function run() {
    await until("the sample in the fields", () => byId("portal-application")?.value !== "" && byId("portal-travik")?.value !== "");
    byId("portal-start").click();
    await until("the passcode question", stateIs("needs_code"));
    await until("the code field", () => visible("portal-code") && visible("portal-resend"));
    await invoke("e2e:shot", { name: "waiting" });

    byId("portal-code").value = CODE;
    byId("portal-send").click();
    await until("the review", stateIs("review"));
    await until("the finish button", () => visible("portal-finish"));
    byId("portal-finish").click();
    await until("the finished fill", stateIs("done"));
    await until("the page PDF button", () => visible("portal-open-pdf"));
    const controls = ["portal-code", "portal-finish", "portal-cancel", "portal-relogin"].filter(visible);
    // Let the last status draw before the screenshot.
    await sleep(200);
    await invoke("e2e:shot", { name: "done" });

    // The kept page PDF opens with the desktop's opener.
    byId("portal-open-pdf").click();
    const note = () => panel.querySelector(".portal-fill .status")?.textContent ?? "";
    await until("the page PDF to open", () => note().startsWith("Opened") || note().startsWith("Error"));

    const handle = panel.dataset.handle;
    let final;
    try {
        final = await invoke("portal_status", { handle });
    } catch (error) {
        final = { error: String(error) };
    }
    await invoke("e2e:report", {
        ok: true,
        code: CODE,
        states: seen,
        handle,
        final,
        visible_when_done: controls,
        open_note: note(),
        start_enabled_when_done: !byId("portal-start").disabled,
    });
}

window.addEventListener("load", () => {
    run()
        .catch((reason) => invoke("e2e:report", { ok: false, error: String(reason?.message ?? reason), states: seen }))
        .finally(() => invoke("e2e:close"));
});
