// The self-update checks: the page listens for "update-ready", lets the release store answer,
// records the event and the replies of the update commands exactly, reports them, and then
// asks for the installation, after which the application restarts into the new program.
"use strict";

const results = {};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function outcome(promise) {
    try {
        const value = await promise;
        return { ok: true, value: value === undefined ? null : value };
    } catch (reason) {
        return { ok: false, error: String(reason) };
    }
}

async function check(name, promise) {
    results[name] = await outcome(promise);
    const item = document.createElement("li");
    item.className = results[name].ok ? "reply" : "error";
    item.textContent = `${name}: ${JSON.stringify(results[name])}`;
    document.getElementById("checks").appendChild(item);
}

async function until(predicate, ms) {
    const end = Date.now() + ms;
    while (!predicate() && Date.now() < end) await sleep(20);
    return predicate();
}

async function run() {
    const { invoke, listen } = window.__PELLORA__;
    const ready = [];
    listen("update-ready", (payload) => ready.push(payload));
    // Subscriptions are made in order: once a later one hears its event, the first is in place.
    const probes = [];
    listen("e2e-probe", (payload) => probes.push(payload));
    while (probes.length === 0) {
        await invoke("shell:event|emit", { event: "e2e-probe", payload: 1 });
        await until(() => probes.length > 0, 500);
    }

    await invoke("e2e:open-gate");
    await until(() => ready.length > 0, 30000);
    results.update_ready = { ok: true, value: ready };
    document.getElementById("status").textContent = `update ${ready[0]} ready`;

    await check("updates_enabled", invoke("updates_enabled"));
    await check("pending_update", invoke("pending_update"));
    // The command reads no argument, so a raw payload runs it as well.
    await check("check_for_update", invoke("check_for_update", new Uint8Array([1, 2, 3])));
    await check("check_for_update_again", invoke("check_for_update"));

    await invoke("e2e:report", results);
    // Never answered: the windows go and the installed program starts in this process.
    await invoke("install_update");
}

window.addEventListener("load", () => {
    run().catch((reason) => {
        document.getElementById("status").textContent = `failed: ${reason}`;
        window.__PELLORA__.invoke("e2e:report", { page_failure: String(reason) });
    });
});
