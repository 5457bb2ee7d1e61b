// Tests of the portal panel's logic: which controls a status offers, how its fields read, and
// the poller that follows a fill (driven by hand-run timers, so nothing waits).
import test from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";

const source = await readFile(new URL("../../web/assets/portal.js", import.meta.url), "utf8");
const portal = await import("data:text/javascript;base64," + Buffer.from(source).toString("base64"));

const noPdf = { page_pdf: null };

test("each status offers the controls that apply to it", () => {
    const none = { start: false, code: false, resend: false, relogin: false, finish: false, cancel: true, openPdf: false };
    const cases = [
        ["no fill yet", null, { ...none, start: true, cancel: false }],
        ["starting", { state: "starting", ...noPdf }, none],
        ["passcode that can be resent", { state: "needs_code", phase: "passcode", question: null, can_resend: true, retry: false, ...noPdf }, { ...none, code: true, resend: true }],
        ["code that cannot be resent", { state: "needs_code", phase: "passcode", question: null, can_resend: false, retry: false, ...noPdf }, { ...none, code: true }],
        ["login needed", { state: "needs_login", reason: "missing", ...noPdf }, { ...none, relogin: true }],
        ["review", { state: "review", readback: null, as_of: null, payload_receipt_id: null, ...noPdf }, { ...none, finish: true }],
        ["done with a page PDF", { state: "done", readback: null, as_of: null, payload_receipt_id: null, page_pdf: { path: "/d/Page.pdf", pages: 2 } }, { ...none, start: true, cancel: false, openPdf: true }],
        ["failed", { state: "failed", reason: "lost", ...noPdf }, { ...none, start: true, cancel: false }],
        ["unfinished with a page PDF already kept", { state: "filling", page_pdf: { path: "/d/P.pdf", pages: 1 } }, { ...none, openPdf: true }],
    ];
    for (const [name, status, expected] of cases) assert.deepEqual(portal.portalControls(status), expected, name);
});

test("the fields of a status read as labelled text, without the state and the page PDF", () => {
    const failed = {
        state: "failed",
        reason: "fill_failed",
        stage: "after_code",
        code: null,
        form: "contact",
        support_ref: "rcpt-1",
        create: false,
        trace: { ended: "portal", task_ref: null, run_ref: "run-9" },
        page_pdf: null,
    };
    assert.deepEqual(portal.statusRows(failed), [
        ["Reason", "fill_failed"],
        ["Stage", "after_code"],
        ["Failure code", "—"],
        ["Form", "contact"],
        ["Support reference", "rcpt-1"],
        ["Creates a record", "no"],
        ["Trace", "ended portal · run ref run-9"],
    ]);
    const done = {
        state: "done",
        readback: { status: "ok", written: 3, compared: 3, mismatches: 0, kept_refs: [], left_refs: ["input:ab"] },
        as_of: null,
        payload_receipt_id: "r",
        page_pdf: null,
    };
    assert.deepEqual(portal.statusRows(done), [
        ["Read back", "status ok · written 3 · compared 3 · mismatches 0 · left refs input:ab"],
        ["Data as of", "—"],
        ["Payload receipt", "r"],
    ]);
    assert.deepEqual(portal.statusRows({ state: "needs_facts", count: 2, labels: [], support_ref: null, future_field: 7 }).slice(1), [
        ["Facts", "none"],
        ["Support reference", "—"],
        ["future_field", "7"],
    ]);
    assert.equal(portal.stateText("create_needs_confirmation"), "create needs confirmation");
});

test("the note under a finished fill says what happened, whatever an answer said before", () => {
    for (const state of portal.FINISHED_STATES) {
        const note = portal.panelNote({ state }, "Cancelling…");
        assert.ok(typeof note === "string" && note !== "" && note !== "Cancelling…", state);
    }
    const cases = [
        [{ state: "cancelled" }, "Cancelling…", "The fill was cancelled."],
        [{ state: "done", readback: null }, "Review finished.", "The fill is done."],
        [{ state: "failed", reason: "lost" }, "Code sent.", "The fill failed."],
        [{ state: "filling" }, "Cancelling…", "Cancelling…"],
        [{ state: "needs_code" }, "Asked for a new code.", "Asked for a new code."],
        [null, "Cancelling…", "Cancelling…"],
    ];
    for (const [status, said, expected] of cases) assert.equal(portal.panelNote(status, said), expected, status?.state ?? "no fill");
});

// Timers run by hand: `run()` fires the pending callback, as the clock would.
function handTimers() {
    const timers = {
        pending: null,
        setTimeout(callback, delay) {
            timers.pending = { callback, delay };
            return 1;
        },
        clearTimeout() {
            timers.pending = null;
        },
        async run() {
            const { callback } = timers.pending;
            timers.pending = null;
            callback();
            await settle();
        },
    };
    return timers;
}
const settle = () => new Promise((resolve) => setImmediate(resolve));

function follow(answers, period = 1000) {
    const timers = handTimers();
    const seen = { statuses: [], errors: [], ends: 0, reads: 0 };
    const poller = portal.followFill("f1", {
        read: async (handle) => {
            assert.equal(handle, "f1");
            seen.reads += 1;
            const next = answers.shift();
            if (next instanceof Error) throw next;
            return next;
        },
        onStatus: (status) => seen.statuses.push(status.state),
        onError: (error) => seen.errors.push(error.message),
        onEnd: () => (seen.ends += 1),
        period,
        timers,
    });
    return { timers, seen, poller };
}

test("the poller reads at once, waits its period after each read, and stops at a finished status", async () => {
    const { timers, seen } = follow([{ state: "starting" }, new Error("busy"), { state: "needs_code" }, { state: "done" }], 900);
    await settle();
    assert.deepEqual(seen.statuses, ["starting"]);
    assert.equal(timers.pending.delay, 900);
    await timers.run();
    assert.deepEqual(seen.errors, ["busy"], "a failed read is reported and polling goes on");
    await timers.run();
    await timers.run();
    assert.deepEqual(seen.statuses, ["starting", "needs_code", "done"]);
    assert.equal(timers.pending, null, "no read after a finished status");
    assert.equal(seen.ends, 1);
});

test("the poller ends when the fill is no longer known, and stop cancels the next read", async () => {
    const gone = follow([new Error(portal.UNKNOWN_FILL)]);
    await settle();
    assert.equal(gone.timers.pending, null);
    assert.equal(gone.seen.ends, 1);

    const stopped = follow([{ state: "filling" }, { state: "filling" }]);
    await settle();
    stopped.poller.stop();
    stopped.poller.stop();
    assert.equal(stopped.timers.pending, null);
    assert.equal(stopped.seen.reads, 1);
    assert.equal(stopped.seen.ends, 1, "ending twice reports once");
});

test("a status that arrives after stop is dropped", async () => {
    let release;
    const timers = handTimers();
    const statuses = [];
    const poller = portal.followFill("f1", {
        read: () => new Promise((resolve) => (release = resolve)),
        onStatus: (status) => statuses.push(status),
        timers,
    });
    poller.stop();
    release({ state: "filling" });
    await settle();
    assert.deepEqual(statuses, []);
    assert.equal(timers.pending, null);
});
