// The status view of the stand-in interface: what the desktop application answers to the
// commands the page uses, a small form for relayed API requests, a sample download and a log of
// the application's events. Every failure is shown as text in the view; nothing here throws
// past its own button.

import * as native from "./native.js";
import { followFill, portalControls, stateText, statusRows, isFinished, panelNote } from "./portal.js";

// Builds an element: `props` sets properties (and `class`, `for`, `aria-*`, `data-*` as
// attributes, `on*` functions as listeners); children are nodes or text.
function h(tag, props = {}, ...children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(props)) {
        if (value === undefined || value === null) continue;
        if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
        else if (key === "class" || key === "for" || key === "role" || key.startsWith("aria-") || key.startsWith("data-")) {
            if (value !== false) node.setAttribute(key, value === true ? "" : String(value));
        } else node[key] = value;
    }
    for (const child of children.flat()) {
        if (child === null || child === undefined || child === false) continue;
        node.append(child instanceof Node ? child : String(child));
    }
    return node;
}

function messageOf(error) {
    if (error instanceof Error) return error.message;
    return String(error);
}

// Shows a value, or an error plainly, in one output element.
function showValue(target, value) {
    target.classList.remove("error", "pending");
    target.replaceChildren(value instanceof Node ? value : String(value));
}

function showError(target, error) {
    target.classList.remove("pending");
    target.classList.add("error");
    target.replaceChildren(h("span", { class: "error-label" }, "Error: "), messageOf(error));
}

function showPending(target, text = "Asking…") {
    target.classList.remove("error");
    target.classList.add("pending");
    target.replaceChildren(text);
}

// Runs one call for an output element: pending text, then the formatted answer or the error.
async function fill(target, call, format = (value) => value) {
    showPending(target);
    try {
        const value = await call();
        showValue(target, format(value));
        return value;
    } catch (error) {
        showError(target, error);
        return undefined;
    }
}

// Runs a button's action with the button disabled meanwhile, so one click makes one call.
function busyButton(button, action) {
    return async (event) => {
        event?.preventDefault?.();
        if (button.disabled) return;
        button.disabled = true;
        button.setAttribute("aria-busy", "true");
        try {
            await action();
        } finally {
            button.disabled = false;
            button.removeAttribute("aria-busy");
        }
    };
}

function section(id, title, ...content) {
    const heading = h("h2", { id: `${id}-title` }, title);
    return h("section", { class: "card", "aria-labelledby": `${id}-title` }, heading, ...content);
}

// A list of labelled read-outs; returns the list and the output element of each key.
function readouts(rows) {
    const outputs = {};
    const list = h("dl", { class: "readouts" });
    for (const [key, label] of rows) {
        outputs[key] = h("dd", { "aria-live": "polite" }, "—");
        list.append(h("div", { class: "readout" }, h("dt", {}, label), outputs[key]));
    }
    return { list, outputs };
}

const nothing = (text) => h("span", { class: "muted" }, text);

function formatBytes(count) {
    if (count < 1024) return `${count} byte${count === 1 ? "" : "s"}`;
    if (count < 1024 * 1024) return `${(count / 1024).toFixed(1)} KiB (${count} bytes)`;
    return `${(count / (1024 * 1024)).toFixed(1)} MiB (${count} bytes)`;
}

function timeText(date = new Date()) {
    return date.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

// ---------------------------------------------------------------------------------------------

function eventLog() {
    const list = h("ol", { class: "log", "aria-live": "polite", "aria-relevant": "additions" });
    const empty = h("p", { class: "muted" }, "No events received yet.");
    const add = (name, detail = "", kind = "event") => {
        empty.remove();
        const time = new Date();
        const entry = h(
            "li",
            { class: `log-entry ${kind}` },
            h("time", { dateTime: time.toISOString() }, timeText(time)),
            h("span", {}, h("span", { class: "log-name" }, name), detail ? h("span", { class: "log-detail" }, ` ${detail}`) : null),
        );
        list.prepend(entry);
        // Keep the log to a readable length.
        while (list.children.length > 100) list.lastElementChild.remove();
    };
    const clear = h("button", { type: "button", class: "secondary", onclick: () => { list.replaceChildren(); list.before(empty); } }, "Clear log");
    const view = section("events", "Events", h("div", { class: "log-box" }, empty, list), h("div", { class: "actions" }, clear));
    return { view, add };
}

function updatesView(log) {
    const { list, outputs } = readouts([
        ["enabled", "Self-update enabled"],
        ["pending", "Downloaded update"],
    ]);
    const refresh = () =>
        Promise.all([
            fill(outputs.enabled, native.updatesEnabled, (value) => (value === true ? "Yes" : value === false ? "No" : JSON.stringify(value))),
            fill(outputs.pending, native.pendingUpdate, (value) => (value === null ? nothing("None") : `Version ${value}`)),
        ]);
    const onReady = (version) => {
        log.add("update-ready", `version ${version}`);
        showValue(outputs.pending, `Version ${version}`);
    };
    const onError = (error) => log.add("update-ready", `could not ask for a downloaded update: ${messageOf(error)}`, "error");
    return { view: section("updates", "Updates", list), refresh, onReady, onError };
}

function concurrencyView() {
    const { list, outputs } = readouts([["concurrency", "Recommended concurrency"]]);
    const refresh = async () => {
        showPending(outputs.concurrency);
        let failure = null;
        const value = await native.recommendedConcurrency({ onError: (error) => (failure = error) });
        if (failure)
            showValue(outputs.concurrency, h("span", {}, `${value} `, h("span", { class: "error" }, `(default used; error: ${messageOf(failure)})`)));
        else showValue(outputs.concurrency, String(value));
    };
    return { view: section("concurrency", "Concurrency", list), refresh };
}

function saveFolderView() {
    const { list, outputs } = readouts([
        ["display", "Folder"],
        ["path", "Full path"],
        ["missing", "Chosen folder missing"],
    ]);
    const status = h("p", { class: "status", role: "status" });
    const show = (info) => {
        if (!info || typeof info !== "object") {
            showValue(outputs.display, JSON.stringify(info));
            return;
        }
        showValue(outputs.display, info.display ?? info.path ?? "");
        showValue(outputs.path, h("code", {}, String(info.path ?? "")));
        showValue(outputs.missing, info.missing ? info.missing : nothing("No"));
    };
    const refresh = async () => {
        showPending(outputs.display);
        outputs.path.replaceChildren("—");
        outputs.missing.replaceChildren("—");
        try {
            show(await native.saveFolder());
        } catch (error) {
            showError(outputs.display, error);
        }
    };
    const choose = h("button", { type: "button" }, "Choose folder…");
    choose.addEventListener(
        "click",
        busyButton(choose, async () => {
            showPending(status, "Waiting for the folder picker…");
            try {
                const info = await native.chooseSaveFolder("Choose a save folder");
                if (info === null) showValue(status, "No folder chosen; the save folder is unchanged.");
                else {
                    show(info);
                    showValue(status, "Save folder changed.");
                }
            } catch (error) {
                showError(status, error);
            }
        }),
    );
    return { view: section("save-folder", "Save folder", list, h("div", { class: "actions" }, choose), status), refresh };
}

function apiView() {
    const service = h("select", { id: "api-service", name: "service" }, native.SERVICES.map((key) => h("option", { value: key }, key)));
    const method = h("select", { id: "api-method", name: "method" }, ["GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"].map((m) => h("option", { value: m }, m)));
    const path = h("input", { id: "api-path", name: "path", type: "text", value: "/", spellcheck: false, autocomplete: "off", required: true, "aria-describedby": "api-path-hint" });
    const send = h("button", { type: "submit" }, "Send request");
    const result = h("div", { class: "api-result", "aria-live": "polite" });

    const form = h(
        "form",
        { class: "api-form" },
        h("div", { class: "field" }, h("label", { for: "api-service" }, "Service"), service),
        h("div", { class: "field" }, h("label", { for: "api-method" }, "Method"), method),
        h(
            "div",
            { class: "field wide" },
            h("label", { for: "api-path" }, "Path"),
            path,
            h("p", { id: "api-path-hint", class: "hint" }, "Path and query below the service's address, for example /v1/health."),
        ),
        h("div", { class: "actions" }, send),
    );
    form.addEventListener(
        "submit",
        busyButton(send, async () => {
            showPending(result, "Sending…");
            try {
                const response = await native.apiFetch(service.value, path.value, { method: method.value });
                const body = await response.arrayBuffer();
                const rows = [...response.headers].map(([name, value]) => h("tr", {}, h("th", { scope: "row" }, name), h("td", {}, value)));
                showValue(
                    result,
                    h(
                        "div",
                        {},
                        h(
                            "dl",
                            { class: "readouts" },
                            h("div", { class: "readout" }, h("dt", {}, "Status"), h("dd", { class: response.ok ? "ok" : "warn" }, String(response.status))),
                            h("div", { class: "readout" }, h("dt", {}, "Body size"), h("dd", {}, formatBytes(body.byteLength))),
                        ),
                        rows.length
                            ? h("table", { class: "headers" }, h("caption", {}, "Response headers"), h("thead", {}, h("tr", {}, h("th", { scope: "col" }, "Name"), h("th", { scope: "col" }, "Value"))), h("tbody", {}, rows))
                            : nothing("The answer carried no headers."),
                    ),
                );
            } catch (error) {
                showError(result, error);
            }
        }),
    );
    return { view: section("api", "API request", form, result) };
}

function downloadView() {
    const save = h("button", { type: "button" }, "Save sample file");
    const open = h("button", { type: "button", class: "secondary", disabled: true }, "Open file");
    const reveal = h("button", { type: "button", class: "secondary", disabled: true }, "Show in folder");
    const status = h("p", { class: "status", role: "status" });
    let savedPath = null;

    save.addEventListener(
        "click",
        busyButton(save, async () => {
            showPending(status, "Saving…");
            const text = `Pellora sample download\nCreated ${new Date().toISOString()}\n`;
            try {
                savedPath = await native.saveDownload(new TextEncoder().encode(text), "pellora-sample.txt");
                showValue(status, h("span", {}, "Saved as ", h("code", {}, String(savedPath))));
                open.disabled = false;
                reveal.disabled = false;
            } catch (error) {
                showError(status, error);
            }
        }),
    );
    const act = (button, call, done) =>
        button.addEventListener(
            "click",
            busyButton(button, async () => {
                if (!savedPath) return;
                try {
                    await call(savedPath);
                    showValue(status, done);
                } catch (error) {
                    showError(status, error);
                }
            }),
        );
    // Both stay disabled until a file has been saved; after that busyButton only toggles them
    // around each call.
    act(open, native.openSavedFile, "Opened the file with the desktop's default application.");
    act(reveal, native.revealInFolder, "Opened the folder that holds the file.");

    return {
        view: section(
            "download",
            "Download",
            h("p", {}, "Saves a small generated text file into the save folder, then opens it or shows its folder."),
            h("div", { class: "actions" }, save, open, reveal),
            status,
        ),
    };
}


// The portal panel: starts a fill, follows its status about every second and gives the answers
// the fill waits for. A demo build answers "demo:sample" with the ids and tokens its fake
// services know; elsewhere the fields start empty.
function portalView(log) {
    const field = (id, label, input, wide = false) =>
        h("div", { class: `field${wide ? " wide" : ""}` }, h("label", { for: id }, label), input);
    const text = (id, props = {}) => h("input", { id, name: id, type: "text", spellcheck: false, autocomplete: "off", ...props });
    const application = text("portal-application", { required: true });
    const task = text("portal-task", { required: true });
    const lumero = text("portal-lumero", { type: "password", required: true });
    const travik = text("portal-travik", { type: "password", required: true });
    const pdfName = text("portal-pdf-name", { value: "Portal page.pdf", "aria-describedby": "portal-pdf-hint" });
    const showBrowser = h("input", { id: "portal-show-browser", type: "checkbox" });
    const start = h("button", { type: "submit", id: "portal-start" }, "Start fill");
    const form = h(
        "form",
        { class: "portal-form" },
        field("portal-application", "Application", application),
        field("portal-task", "Task", task),
        field("portal-lumero", "Lumero token", lumero),
        field("portal-travik", "Travik token", travik),
        h(
            "div",
            { class: "field wide" },
            h("label", { for: "portal-pdf-name" }, "Page PDF name"),
            pdfName,
            h("p", { id: "portal-pdf-hint", class: "hint" }, "Saved into the save folder when the portal page is kept; empty keeps none."),
        ),
        h("div", { class: "field wide check" }, showBrowser, h("label", { for: "portal-show-browser" }, "Show the portal's browser and stop for a review")),
        h("div", { class: "actions" }, start),
    );

    const stateWord = h("span", { class: "state-word", "aria-live": "polite" }, "no fill");
    const handleText = h("code", { class: "muted" });
    const fields = h("dl", { class: "readouts" });
    const code = text("portal-code", { inputMode: "numeric", placeholder: "Code", "aria-label": "Code" });
    const send = h("button", { type: "submit", id: "portal-send" }, "Send");
    const resend = h("button", { type: "button", id: "portal-resend", class: "secondary" }, "Resend code");
    const codeForm = h("form", { class: "code-form", hidden: true }, code, send, resend);
    const finish = h("button", { type: "button", id: "portal-finish" }, "Finish review");
    const relogin = h("button", { type: "button", id: "portal-relogin" }, "Try login again");
    const cancel = h("button", { type: "button", id: "portal-cancel", class: "secondary" }, "Cancel fill");
    const openPdf = h("button", { type: "button", id: "portal-open-pdf", class: "secondary" }, "Open page PDF");
    const note = h("p", { class: "status", role: "status" });
    const fillBox = h(
        "div",
        { class: "portal-fill" },
        h("div", { class: "state-line" }, stateWord, handleText),
        fields,
        codeForm,
        h("div", { class: "actions" }, finish, relogin, cancel, openPdf),
        note,
    );
    const view = section("portal", "Portal fill", h("div", { class: "portal-columns" }, form, fillBox));
    view.classList.add("wide");

    let handle = null;
    let status = null;
    let follower = null;

    const draw = () => {
        const controls = portalControls(status);
        view.dataset.state = status?.state ?? "";
        stateWord.className = `state-word ${status ? (isFinished(status) ? (status.state === "done" ? "ok" : "warn") : "running") : "muted"}`;
        stateWord.textContent = status ? stateText(status.state) : "no fill";
        const rows = statusRows(status).map(([label, value]) => h("div", { class: "readout" }, h("dt", {}, label), h("dd", {}, value)));
        if (status?.page_pdf)
            rows.push(h("div", { class: "readout" }, h("dt", {}, "Page PDF"), h("dd", {}, h("code", {}, String(status.page_pdf.path)), ` (${status.page_pdf.pages} pages)`)));
        if (!status) rows.push(h("p", { class: "muted" }, "Start a fill to follow its status here."));
        fields.replaceChildren(...rows);
        start.disabled = !controls.start;
        codeForm.hidden = !controls.code;
        resend.hidden = !controls.resend;
        finish.hidden = !controls.finish;
        relogin.hidden = !controls.relogin;
        cancel.hidden = !controls.cancel;
        openPdf.hidden = !controls.openPdf;
    };

    const follow = (newHandle) => {
        follower?.stop();
        handle = newHandle;
        view.dataset.handle = handle;
        handleText.textContent = `fill ${handle}`;
        follower = followFill(handle, {
            read: (fillHandle) => native.portalStatus(fillHandle),
            onStatus: (next) => {
                if (next?.state !== status?.state) log.add("portal", `${handle}: ${next?.state}`);
                status = next;
                draw();
                if (isFinished(next)) showValue(note, panelNote(next));
            },
            onError: (error) => showError(note, error),
        });
    };

    const startFill = busyButton(start, async () => {
        showPending(note, "Starting…");
        const name = pdfName.value.trim();
        try {
            const started = await native.portalStart(
                application.value,
                task.value,
                { lumero: lumero.value, travik: travik.value },
                { show_browser: showBrowser.checked, page_pdf: name === "" ? null : name, create: "ask" },
            );
            showValue(note, "");
            status = null;
            follow(started);
        } catch (error) {
            showError(note, error);
        }
    });
    // The busy button enables Start again when the call is over; the status decides.
    form.addEventListener("submit", async (event) => {
        await startFill(event);
        draw();
    });
    const answer = (button, make, done) =>
        busyButton(button, async () => {
            if (!handle) return;
            try {
                await native.portalAnswer(handle, make());
                showValue(note, panelNote(status, done));
            } catch (error) {
                // A fill that ended meanwhile takes no answers; the note says how it ended.
                if (isFinished(status)) showValue(note, panelNote(status));
                else showError(note, error);
            }
        });
    codeForm.addEventListener(
        "submit",
        answer(send, () => {
            const value = code.value;
            code.value = "";
            return { kind: "code", value };
        }, "Code sent."),
    );
    resend.addEventListener("click", answer(resend, () => ({ kind: "resend" }), "Asked for a new code."));
    finish.addEventListener("click", answer(finish, () => ({ kind: "finish" }), "Review finished."));
    relogin.addEventListener("click", answer(relogin, () => ({ kind: "relogin" }), "Trying the login again."));
    cancel.addEventListener("click", answer(cancel, () => ({ kind: "cancel" }), "Cancelling…"));
    openPdf.addEventListener(
        "click",
        busyButton(openPdf, async () => {
            const path = status?.page_pdf?.path;
            if (typeof path !== "string") return;
            try {
                await native.openSavedFile(path);
                showValue(note, "Opened the page PDF.");
            } catch (error) {
                showError(note, error);
            }
        }),
    );

    const refresh = async () => {
        try {
            const sample = await native.invoke("demo:sample");
            if (sample && typeof sample === "object") {
                application.value = String(sample.applicationId ?? "");
                task.value = String(sample.taskId ?? "");
                lumero.value = String(sample.tokens?.lumero ?? "");
                travik.value = String(sample.tokens?.travik ?? "");
            }
        } catch {
            // Not a demo build: the fields stay for the user to fill in.
        }
        // A fill that runs already (the page was loaded again) is followed from where it is.
        if (application.value !== "" && !handle) {
            try {
                const running = await native.portalActiveFor(application.value);
                if (Array.isArray(running) && running.length > 0 && !handle) {
                    const [taskId, runningHandle] = running[0];
                    task.value = String(taskId);
                    follow(String(runningHandle));
                }
            } catch (error) {
                showError(note, error);
            }
        }
        draw();
    };
    draw();
    return { view, refresh };
}

// ---------------------------------------------------------------------------------------------

async function start() {
    const root = document.getElementById("root");
    if (!root) return;
    const desktop = native.inDesktopApp();

    const log = eventLog();
    const updates = updatesView(log);
    const concurrency = concurrencyView();
    const folder = saveFolderView();
    const api = apiView();
    const download = downloadView();
    const portal = portalView(log);

    const header = h(
        "header",
        { class: "masthead" },
        h("img", { src: "/favicon.svg", alt: "", width: 40, height: 40 }),
        h("div", {}, h("h1", {}, "Pellora"), h("p", { class: "subtitle" }, "Desktop status")),
        h(
            "p",
            { class: `badge ${desktop ? "ok" : "warn"}`, role: "status" },
            desktop ? "Running in the desktop application" : native.NOT_IN_DESKTOP_MESSAGE,
        ),
    );
    const main = h("main", { class: "grid" }, portal.view, updates.view, concurrency.view, folder.view, api.view, download.view, log.view);
    root.replaceChildren(header, main);

    const subscribe = async (name, setup) => {
        try {
            await setup();
        } catch (error) {
            log.add(name, `subscription failed: ${messageOf(error)}`, "error");
        }
    };
    reportCloseFailure = (error) => log.add("close-requested", `could not close the window: ${messageOf(error)}`, "error");
    await subscribe("window-focused", () => native.onWindowFocused(() => log.add("window-focused")));

    await Promise.all([portal.refresh(), updates.refresh(), concurrency.refresh(), folder.refresh()]);
    // Subscribing also asks for an update that was staged before the page loaded.
    await subscribe("update-ready", () =>
        native.onUpdateReady(updates.onReady, { onError: updates.onError }),
    );
}

// The window closes only when the page destroys it, so the close request is handled before
// anything is drawn: a fault in the view must never leave a window that cannot be closed.
let reportCloseFailure = (error) => console.error("could not close the window:", messageOf(error));
native
    .handleCloseRequests({ onError: (error) => reportCloseFailure(error) })
    .catch((error) => console.error("could not subscribe to close requests:", messageOf(error)));

start().catch((error) => {
    // A fault in drawing the view itself: show it rather than leave an empty window.
    const root = document.getElementById("root") ?? document.body;
    root.replaceChildren(h("p", { class: "error", role: "alert" }, `The status view failed: ${messageOf(error)}`));
});
