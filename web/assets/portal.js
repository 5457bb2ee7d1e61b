// What the portal panel shows for a fill's status, and the poller that follows a fill. Nothing
// here touches the page: the panel in main.js draws what these functions decide.

// The status words of a fill that is over: polling stops at the first of them.
export const FINISHED_STATES = Object.freeze([
    "done",
    "mismatch",
    "failed",
    "cancelled",
    "create_unconfirmed",
    "create_needs_confirmation",
]);

export const UNKNOWN_FILL = "unknown portal fill";

export function isFinished(status) {
    return FINISHED_STATES.includes(status?.state);
}

// Which of the panel's controls apply to a status (null: no fill yet, or the last one is gone).
export function portalControls(status) {
    const state = status?.state;
    const running = typeof state === "string" && !isFinished(status);
    return {
        start: !running,
        code: state === "needs_code",
        resend: state === "needs_code" && status.can_resend === true,
        relogin: state === "needs_login",
        finish: state === "review",
        cancel: running,
        openPdf: typeof status?.page_pdf?.path === "string",
    };
}

// Labels of the status fields the panel shows; a field without one shows under its key.
const LABELS = {
    reason: "Reason",
    phase: "Asked for",
    question: "Question",
    can_resend: "Can resend",
    retry: "Resent or wrong",
    count: "Facts needed",
    labels: "Facts",
    support_ref: "Support reference",
    readback: "Read back",
    as_of: "Data as of",
    payload_receipt_id: "Payload receipt",
    mismatch_refs: "Differing facts",
    stage: "Stage",
    code: "Failure code",
    form: "Form",
    create: "Creates a record",
    trace: "Trace",
    issued_at: "Issued at",
};

function valueText(value) {
    if (value === null || value === undefined) return "—";
    if (value === true) return "yes";
    if (value === false) return "no";
    if (Array.isArray(value)) return value.length ? value.map(valueText).join(", ") : "none";
    if (typeof value === "object") {
        const parts = Object.entries(value)
            .filter(([, inner]) => inner !== null && !(Array.isArray(inner) && inner.length === 0))
            .map(([key, inner]) => `${key.replaceAll("_", " ")} ${valueText(inner)}`);
        return parts.length ? parts.join(" · ") : "—";
    }
    return String(value);
}

// The rows [label, text] of a status's own fields, in the order the application sent them;
// the state word and the page PDF are shown apart.
export function statusRows(status) {
    if (!status || typeof status !== "object") return [];
    return Object.entries(status)
        .filter(([key]) => key !== "state" && key !== "page_pdf")
        .map(([key, value]) => [LABELS[key] ?? key, valueText(value)]);
}

// The status word as a person reads it.
export function stateText(state) {
    return typeof state === "string" ? state.replaceAll("_", " ") : "—";
}

// What happened to a fill that is over, one sentence for each finished status word.
const FINISHED_NOTES = Object.freeze({
    done: "The fill is done.",
    mismatch: "The fill ended, but some facts read back differently.",
    failed: "The fill failed.",
    cancelled: "The fill was cancelled.",
    create_unconfirmed: "The fill ended before the new record was confirmed.",
    create_needs_confirmation: "The fill stopped: creating a record needs confirmation.",
});

// The note under the panel: once the fill is over, what happened to it, in place of whatever an
// answer said (so "Cancelling…" gives way to "The fill was cancelled."); until then, `text`.
export function panelNote(status, text = "") {
    return isFinished(status) ? FINISHED_NOTES[status.state] : text;
}

// Follows one fill: reads its status at once, then every `period` milliseconds after the
// previous read has settled (never two reads at a time), until the status is finished, the fill
// is no longer known, or `stop` is called. `read(handle)` resolves with the status object;
// `onStatus` hears each status, `onError` each failed read (polling goes on, except for an
// unknown fill). `timers` lets a test drive the waits.
export function followFill(handle, { read, onStatus, onError = () => {}, onEnd = () => {}, period = 1000, timers = globalThis }) {
    let stopped = false;
    let timer = null;
    const end = () => {
        if (stopped) return;
        stopped = true;
        if (timer !== null) timers.clearTimeout(timer);
        timer = null;
        onEnd();
    };
    const tick = async () => {
        timer = null;
        if (stopped) return;
        try {
            const status = await read(handle);
            if (stopped) return;
            onStatus(status);
            if (isFinished(status)) return end();
        } catch (error) {
            if (stopped) return;
            onError(error);
            if (error?.message === UNKNOWN_FILL) return end();
        }
        if (!stopped) timer = timers.setTimeout(tick, period);
    };
    tick();
    return { stop: end };
}
