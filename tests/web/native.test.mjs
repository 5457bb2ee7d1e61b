// Tests of the web client module: the reply-frame decoder, the control headers that the fetch
// replacement sends, and the command and event wrappers, against a fake of the shell's bridge.
import test from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";

// The module is loaded from its source as a data URL, so this runs on Node versions that do not
// detect ES modules in ".js" files by themselves.
const source = await readFile(new URL("../../web/assets/native.js", import.meta.url), "utf8");
const native = await import("data:text/javascript;base64," + Buffer.from(source).toString("base64"));

const encoder = new TextEncoder();

// A frame as the application writes it: big-endian byte length of the metadata, the metadata,
// the body.
function frame(meta, body = new Uint8Array(0)) {
    const text = encoder.encode(typeof meta === "string" ? meta : JSON.stringify(meta));
    const out = new Uint8Array(4 + text.length + body.length);
    new DataView(out.buffer).setUint32(0, text.length, false);
    out.set(text, 4);
    out.set(body, 4 + text.length);
    return out.buffer;
}

// A fake bridge: records every call, answers through `reply`, and delivers emitted events to
// the handlers subscribed with `listen`.
function installBridge(reply = async () => null) {
    const fake = {
        calls: [],
        order: [],
        handlers: new Map(),
        async invoke(command, payload, options) {
            fake.calls.push({ command, payload, options });
            fake.order.push(`invoke:${command}`);
            return reply(command, payload, options);
        },
        async listen(event, handler) {
            fake.order.push(`listen:${event}`);
            if (!fake.handlers.has(event)) fake.handlers.set(event, new Set());
            fake.handlers.get(event).add(handler);
            return () => fake.handlers.get(event).delete(handler);
        },
        emit(event, payload) {
            for (const handler of fake.handlers.get(event) ?? []) handler(payload);
        },
    };
    globalThis.__PELLORA__ = fake;
    return fake;
}

// What the application reads of an `api_request` call's control headers.
function readControl(call) {
    const headers = new Map();
    for (const [name, value] of call.options.headers) if (!headers.has(name)) headers.set(name, value);
    for (const [name, value] of headers)
        assert.match(value, /^[\t\x20-\x7e]*$/, `control header ${name} must be visible ASCII`);
    return {
        service: headers.get("x-pellora-service"),
        method: headers.get("x-pellora-method"),
        path: decodeURIComponent(headers.get("x-pellora-path")),
        headers: JSON.parse(decodeURIComponent(headers.get("x-pellora-headers"))),
        body: new Uint8Array(call.payload instanceof ArrayBuffer ? call.payload : call.payload.buffer.slice(0)),
    };
}

const okFrame = () => frame({ status: 200, headers: [] });

test("decodeFrame reads status, headers and body", async (t) => {
    await t.test("length counts bytes, not characters, and the body is kept byte for byte", () => {
        const body = Uint8Array.from([0, 1, 0x7b, 0x22, 0xff, 0x80]);
        const decoded = native.decodeFrame(
            frame({ status: 201, headers: [["content-language", "fr-\u00e9"], ["x-request-id", "a"]] }, body),
        );
        assert.equal(decoded.status, 201);
        assert.deepEqual(decoded.headers, [["content-language", "fr-\u00e9"], ["x-request-id", "a"]]);
        assert.deepEqual([...decoded.body], [...body]);
    });

    await t.test("a frame without headers or body is 4 + M bytes", () => {
        const bytes = frame({ status: 200, headers: [] });
        assert.equal(bytes.byteLength, 4 + '{"status":200,"headers":[]}'.length);
        const decoded = native.decodeFrame(bytes);
        assert.equal(decoded.body.byteLength, 0);
    });

    await t.test("a frame inside a larger buffer is read from its own offset", () => {
        const inner = new Uint8Array(frame({ status: 404, headers: [] }, encoder.encode("gone")));
        const outer = new Uint8Array(inner.length + 8);
        outer.set(inner, 5);
        const decoded = native.decodeFrame(outer.subarray(5, 5 + inner.length));
        assert.equal(decoded.status, 404);
        assert.equal(new TextDecoder().decode(decoded.body), "gone");
    });

    const malformed = [
        ["shorter than the length field", Uint8Array.from([0, 0, 1]).buffer],
        ["metadata past the end", (() => { const b = new Uint8Array(frame({ status: 200, headers: [] })); new DataView(b.buffer).setUint32(0, 1000); return b.buffer; })()],
        ["metadata not JSON", frame("{status:200")],
        ["status missing", frame({ headers: [] })],
        ["status not a number", frame({ status: "200", headers: [] })],
        ["headers not pairs", frame({ status: 200, headers: [["a"]] })],
        ["header value not a string", frame({ status: 200, headers: [["a", 1]] })],
        ["headers an object", frame({ status: 200, headers: { a: "b" } })],
        ["not bytes", "frame"],
    ];
    for (const [name, bytes] of malformed)
        await t.test(`refuses a frame with ${name}`, () => assert.throws(() => native.decodeFrame(bytes), TypeError));
});

test("frameResponse builds a real Response", async (t) => {
    const cases = [
        { status: 200, body: "hello", text: "hello", ok: true },
        { status: 404, body: "missing", text: "missing", ok: false },
        { status: 302, body: "", text: "", ok: false, headers: [["location", "/next"]] },
        { status: 204, body: "", nullBody: true, ok: true },
        { status: 205, body: "", nullBody: true, ok: true },
        { status: 304, body: "", nullBody: true, ok: false },
        { status: 103, body: "", nullBody: true, ok: false },
    ];
    for (const c of cases)
        await t.test(`status ${c.status}`, async () => {
            const response = native.frameResponse(
                native.decodeFrame(frame({ status: c.status, headers: c.headers ?? [] }, encoder.encode(c.body))),
            );
            assert.ok(response instanceof Response);
            assert.equal(response.status, c.status);
            assert.equal(response.ok, c.ok);
            if (c.nullBody) assert.equal(response.body, null);
            else assert.equal(await response.text(), c.text);
            for (const [name, value] of c.headers ?? []) assert.equal(response.headers.get(name), value);
        });

    await t.test("repeated header names and Latin-1 values survive", () => {
        const response = native.frameResponse(
            native.decodeFrame(frame({ status: 200, headers: [["vary", "a"], ["vary", "b"], ["x-name", "caf\u00e9"]] })),
        );
        assert.equal(response.headers.get("vary"), "a, b");
        assert.equal(response.headers.get("x-name"), "caf\u00e9");
    });
});

test("apiFetch sends what the application reads", async (t) => {
    const cases = [
        {
            name: "defaults: GET, no headers, no body",
            args: ["lumero", "/v0/applications"],
            want: { service: "lumero", method: "GET", path: "/v0/applications", headers: [], body: [] },
        },
        {
            name: "method upper-cased; empty path is the base itself",
            args: ["accountd", "", { method: "patch" }],
            want: { method: "PATCH", path: "/" },
        },
        {
            name: "a query right after the base gets a leading slash",
            args: ["cindral", "?page=2"],
            want: { path: "/?page=2" },
        },
        {
            name: "path is sent verbatim through one encoding (encoded text stays encoded)",
            args: ["subscriptions", "/caf%C3%A9/a b?next=a%3A%2F%2Fc&q=\u00e9#x"],
            want: { path: "/caf%C3%A9/a b?next=a%3A%2F%2Fc&q=\u00e9#x" },
        },
        {
            name: "object headers: names lower-cased, values unchanged",
            args: ["lumero", "/x", { headers: { Authorization: "Bearer t0k", "X-Request-Id": " 7 " } }],
            want: { headers: [["authorization", "Bearer t0k"], ["x-request-id", " 7 "]] },
        },
        {
            name: "pair headers keep order and repeats",
            args: ["lumero", "/x", { headers: [["X-Request-Id", "1"], ["x-request-id", "2"], ["Accept", "application/json"]] }],
            want: { headers: [["x-request-id", "1"], ["x-request-id", "2"], ["accept", "application/json"]] },
        },
        {
            name: "Headers object; non-ASCII values survive the encoding",
            args: ["lumero", "/x", { headers: new Headers({ "X-VQ-Device-Label": "caf\u00e9 (Linux)" }) }],
            want: { headers: [["x-vq-device-label", "caf\u00e9 (Linux)"]] },
        },
        {
            name: "text body: UTF-8 bytes and its content type",
            args: ["lumero", "/x", { method: "POST", body: "\u00e9!" }],
            want: { method: "POST", headers: [["content-type", "text/plain;charset=UTF-8"]], body: [0xc3, 0xa9, 0x21] },
        },
        {
            name: "a content type of the caller's own is not replaced",
            args: ["lumero", "/x", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" }],
            want: { headers: [["content-type", "application/json"]], body: [0x7b, 0x7d] },
        },
        {
            name: "byte body sent raw, with no content type invented",
            args: ["cindral", "/pdf", { method: "PUT", body: Uint8Array.from([0, 255, 10]) }],
            want: { method: "PUT", headers: [], body: [0, 255, 10] },
        },
        {
            name: "form parameters as their url-encoded form",
            args: ["accountd", "/t", { method: "POST", body: new URLSearchParams({ a: "1 2" }) }],
            want: { headers: [["content-type", "application/x-www-form-urlencoded;charset=UTF-8"]], body: [...encoder.encode("a=1+2")] },
        },
    ];
    for (const c of cases)
        await t.test(c.name, async () => {
            const fake = installBridge(async () => okFrame());
            await native.apiFetch(...c.args);
            assert.equal(fake.calls.length, 1);
            assert.equal(fake.calls[0].command, "api_request");
            const sent = readControl(fake.calls[0]);
            for (const [key, value] of Object.entries(c.want))
                assert.deepEqual(key === "body" ? [...sent.body] : sent[key], value, key);
        });

    await t.test("path and forwarded headers are encoded as URI components", async () => {
        const fake = installBridge(async () => okFrame());
        await native.apiFetch("lumero", "/a?b=c&d", { headers: { Accept: "*/*" } });
        const headers = Object.fromEntries(fake.calls[0].options.headers);
        assert.equal(headers["x-pellora-path"], "%2Fa%3Fb%3Dc%26d");
        assert.equal(headers["x-pellora-headers"], "%5B%5B%22accept%22%2C%22*%2F*%22%5D%5D");
    });

    await t.test("the reply frame becomes the Response", async () => {
        installBridge(async () => frame({ status: 404, headers: [["content-type", "text/plain"]] }, encoder.encode("nope")));
        const response = await native.apiFetch("lumero", "/missing");
        assert.equal(response.status, 404);
        assert.equal(response.headers.get("content-type"), "text/plain");
        assert.equal(await response.text(), "nope");
    });

    await t.test("a bridge failure rejects with a TypeError carrying the application's text", async () => {
        installBridge(async () => {
            throw "path contains disallowed traversal or scheme sequence";
        });
        await assert.rejects(native.apiFetch("lumero", "/a/../b"), {
            name: "TypeError",
            message: "path contains disallowed traversal or scheme sequence",
        });
    });

    const refusedBeforeCalling = [
        ["an unknown service", ["Lumero", "/x"]],
        ["a GET with a body", ["lumero", "/x", { body: "x" }]],
        ["a HEAD with a body", ["lumero", "/x", { method: "head", body: "x" }]],
        ["a path with an unpaired surrogate", ["lumero", "/\ud800"]],
    ];
    for (const [name, args] of refusedBeforeCalling)
        await t.test(`refuses ${name} without calling the bridge`, async () => {
            const fake = installBridge(async () => okFrame());
            await assert.rejects(native.apiFetch(...args), TypeError);
            assert.equal(fake.calls.length, 0);
        });

    await t.test("a malformed reply frame rejects with a TypeError", async () => {
        installBridge(async () => Uint8Array.from([0, 0, 0, 9, 1]).buffer);
        await assert.rejects(native.apiFetch("lumero", "/x"), TypeError);
    });

    await t.test("an abort rejects at once, also while the call is open", async () => {
        const fake = installBridge(() => new Promise(() => {}));
        const controller = new AbortController();
        const pending = native.apiFetch("lumero", "/slow", { signal: controller.signal });
        controller.abort();
        await assert.rejects(pending, { name: "AbortError" });
        await assert.rejects(native.apiFetch("lumero", "/x", { signal: controller.signal }), { name: "AbortError" });
        assert.equal(fake.calls.length, 1);
    });
});

test("splitServiceUrl maps an address to its service", async (t) => {
    const bases = {
        accountd: "https://accounts.example",
        lumero: "https://lumero.example",
        cindral: "https://cindral.example",
        subscriptions: "https://example/subscriptions-api",
    };
    const mapped = [
        ["https://accounts.example", "accountd", "/"],
        ["https://accounts.example/", "accountd", "/"],
        ["https://accounts.example?x=1", "accountd", "/?x=1"],
        ["https://lumero.example/v0/a?b=c#frag", "lumero", "/v0/a?b=c"],
        ["https://example/subscriptions-api/v1/plans", "subscriptions", "/v1/plans"],
    ];
    for (const [url, service, path] of mapped)
        await t.test(url, () => assert.deepEqual(native.splitServiceUrl(url, bases), { service, path }));
    await t.test("accepts URL objects", () =>
        assert.deepEqual(native.splitServiceUrl(new URL("https://cindral.example/p"), bases), { service: "cindral", path: "/p" }),
    );
    const refused = [
        "https://accounts.example.org/x",
        "https://accounts.example@evil.example/x",
        "https://example/other",
        "https://example/subscriptions-apix",
        "http://lumero.example/x",
    ];
    for (const url of refused)
        await t.test(`refuses ${url}`, () => assert.throws(() => native.splitServiceUrl(url, bases), TypeError));

    await t.test("apiFetchUrl refuses a foreign address before calling the bridge", async () => {
        const fake = installBridge(async () => okFrame());
        await assert.rejects(native.apiFetchUrl("https://evil.example/x", {}, bases), TypeError);
        assert.equal(fake.calls.length, 0);
        await native.apiFetchUrl("https://lumero.example?q", {}, bases);
        assert.deepEqual([readControl(fake.calls[0]).service, readControl(fake.calls[0]).path], ["lumero", "/?q"]);
    });
});

test("command wrappers", async (t) => {
    await t.test("argument keys and payloads", async () => {
        const fake = installBridge();
        await native.chooseSaveFolder("Pick");
        await native.openSavedFile("/d/a.txt");
        await native.revealInFolder("/d/a.txt");
        await native.portalStart("app1", "task1", { lumero: "l", travik: "t" }, { show_browser: false, page_pdf: "p.pdf", create: false });
        await native.portalStatus("h1");
        await native.portalStatus("h1", { lumero: "l", travik: "t" });
        await native.portalAnswer("h1", { kind: "code", value: "123456" });
        await native.portalActiveFor("app1");
        await native.travikBindingRef("u1");
        await native.refreshTokenSave("tok");
        await native.saveFolder();
        assert.deepEqual(
            fake.calls.map(({ command, payload }) => [command, payload]),
            [
                ["choose_save_folder", { title: "Pick" }],
                ["open_saved_file", { path: "/d/a.txt" }],
                ["reveal_in_folder", { path: "/d/a.txt" }],
                ["portal_start", { applicationId: "app1", taskId: "task1", tokens: { lumero: "l", travik: "t" }, options: { show_browser: false, page_pdf: "p.pdf", create: false } }],
                ["portal_status", { handle: "h1" }],
                ["portal_status", { handle: "h1", tokens: { lumero: "l", travik: "t" } }],
                ["portal_answer", { handle: "h1", answer: { kind: "code", value: "123456" } }],
                ["portal_active_for", { applicationId: "app1" }],
                ["travik_binding_ref", { userId: "u1" }],
                ["refresh_token_save", { token: "tok" }],
                ["save_folder", {}],
            ],
        );
    });

    await t.test("saveDownload sends raw bytes and the name percent-encoded", async () => {
        const fake = installBridge(async () => "/home/u/Downloads/Scan \u00e9t\u00e9.pdf");
        const path = await native.saveDownload("hi", "Scan \u00e9t\u00e9.pdf");
        assert.equal(path, "/home/u/Downloads/Scan \u00e9t\u00e9.pdf");
        const [call] = fake.calls;
        assert.equal(call.command, "save_download");
        assert.ok(call.payload instanceof Uint8Array);
        assert.deepEqual([...call.payload], [0x68, 0x69]);
        assert.deepEqual(call.options.headers, [["x-filename", "Scan%20%C3%A9t%C3%A9.pdf"]]);

        await native.saveDownload(new Uint16Array([0x0201]), "a+b&c/d.bin");
        assert.deepEqual(fake.calls[1].options.headers, [["x-filename", "a%2Bb%26c%2Fd.bin"]]);
        assert.equal(fake.calls[1].payload.byteLength, 2);
    });

    await t.test("a failing command rejects with the application's exact text", async () => {
        installBridge(async (command) => {
            throw `Command ${command} not found`;
        });
        await assert.rejects(native.updatesEnabled(), {
            name: "CommandError",
            message: "Command updates_enabled not found",
            command: "updates_enabled",
        });
    });

    const concurrency = [
        ["answer 2", async () => 2, 2, false],
        ["answer 3", async () => 3, 3, false],
        ["failure", async () => { throw "Command recommended_concurrency not found"; }, 3, true],
        ["non-number", async () => "2", 3, true],
    ];
    for (const [name, reply, want, failed] of concurrency)
        await t.test(`recommendedConcurrency: ${name}`, async () => {
            installBridge(reply);
            let heard = null;
            assert.equal(await native.recommendedConcurrency({ onError: (e) => (heard = e) }), want);
            assert.equal(heard !== null, failed);
        });
});

test("events", async (t) => {
    await t.test("update-ready: subscribes first, asks pending_update once, reports each version once", async () => {
        const fake = installBridge(async (command) => (command === "pending_update" ? "1.2.3" : null));
        const seen = [];
        const unlisten = await native.onUpdateReady((v) => seen.push(v));
        assert.deepEqual(fake.order, ["listen:update-ready", "invoke:pending_update"]);
        fake.emit("update-ready", "1.2.3");
        fake.emit("update-ready", "1.3.0");
        assert.deepEqual(seen, ["1.2.3", "1.3.0"]);
        unlisten();
        fake.emit("update-ready", "2.0.0");
        assert.deepEqual(seen, ["1.2.3", "1.3.0"]);
    });

    await t.test("update-ready: nothing staged reports nothing; a failing ask keeps the subscription", async () => {
        const fake = installBridge(async () => {
            throw "Command pending_update not found";
        });
        const seen = [];
        let heard = null;
        await native.onUpdateReady((v) => seen.push(v), { onError: (e) => (heard = e.message) });
        assert.equal(heard, "Command pending_update not found");
        fake.emit("update-ready", "1.0.1");
        assert.deepEqual(seen, ["1.0.1"]);

        const quiet = installBridge(async () => null);
        await native.onUpdateReady((v) => seen.push(v));
        assert.equal(quiet.calls.length, 1);
        assert.deepEqual(seen, ["1.0.1"]);
    });

    await t.test("window-focused reaches its handler on every focus gain", async () => {
        const fake = installBridge();
        let count = 0;
        await native.onWindowFocused(() => count++);
        fake.emit("window-focused", null);
        fake.emit("window-focused", null);
        assert.equal(count, 2);
    });

    await t.test("a close request destroys the window; a failure to do so is reported", async () => {
        let fail = false;
        const fake = installBridge(async () => {
            if (fail) throw "no window";
            return null;
        });
        const errors = [];
        await native.handleCloseRequests({ onError: (e) => errors.push(e.message) });
        assert.equal(fake.calls.length, 0);
        fake.emit("close-requested", null);
        await new Promise((r) => setImmediate(r));
        assert.deepEqual(fake.calls.map((c) => c.command), ["shell:window|destroy"]);
        fail = true;
        fake.emit("close-requested", null);
        await new Promise((r) => setImmediate(r));
        assert.deepEqual(errors, ["no window"]);
    });
});

test("outside the desktop application", async () => {
    delete globalThis.__PELLORA__;
    assert.equal(native.inDesktopApp(), false);
    await assert.rejects(native.saveFolder(), { name: "NotInDesktopError", message: native.NOT_IN_DESKTOP_MESSAGE });
    await assert.rejects(native.apiFetch("lumero", "/x"), { name: "TypeError", message: native.NOT_IN_DESKTOP_MESSAGE });
    assert.equal(await native.recommendedConcurrency(), 3);
    const unlisten = await native.listen("window-focused", () => {});
    assert.equal(typeof unlisten, "function");
    const seen = [];
    await native.onUpdateReady((v) => seen.push(v));
    assert.deepEqual(seen, []);
});
