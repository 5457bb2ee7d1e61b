// The page side of the command bridge, injected by the shell before any script of the page runs.
//
// window.__PELLORA__.invoke(command, payload, options) calls a command: the payload is a plain
// object of JSON arguments, or a Uint8Array/ArrayBuffer of raw bytes; options.headers holds
// header pairs (a list of [name, value] or an object). The Promise resolves with the parsed JSON
// reply or an ArrayBuffer of a raw reply, and rejects with the error text.
//
// window.__PELLORA__.listen(event, handler) subscribes the handler to an event of the shell and
// returns the function that ends the subscription.
(() => {
    "use strict";
    if (window.__PELLORA__) return;

    const endpoint = "ipc://localhost/";
    // event name -> Map(subscription id -> handler)
    const subscriptions = new Map();
    let lastId = 0;

    const headerPairs = (headers) => {
        if (headers === undefined || headers === null) return [];
        if (Array.isArray(headers)) return headers;
        if (typeof headers.entries === "function" && !(headers.constructor === Object)) {
            return Array.from(headers.entries());
        }
        return Object.entries(headers);
    };

    const errorText = (reason) => {
        if (typeof reason === "string") return reason;
        if (reason && typeof reason.message === "string") return reason.message;
        return String(reason);
    };

    async function invoke(command, payload, options) {
        let body;
        let contentType;
        if (payload instanceof ArrayBuffer) {
            body = new Uint8Array(payload);
            contentType = "application/octet-stream";
        } else if (ArrayBuffer.isView(payload)) {
            body = new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength);
            contentType = "application/octet-stream";
        } else {
            body = JSON.stringify(payload === undefined ? {} : payload);
            contentType = "application/json";
        }
        const headers = new Headers();
        for (const [name, value] of headerPairs(options && options.headers)) {
            headers.append(String(name), String(value));
        }
        headers.set("Content-Type", contentType);

        let response;
        try {
            response = await fetch(endpoint + encodeURIComponent(String(command)), {
                method: "POST",
                body,
                headers,
                cache: "no-store",
            });
        } catch (reason) {
            throw errorText(reason);
        }
        if (!response.ok) throw await response.text();
        const type = response.headers.get("Content-Type") || "";
        if (type.startsWith("application/json")) return JSON.parse(await response.text());
        return await response.arrayBuffer();
    }

    function listen(event, handler) {
        const name = String(event);
        if (typeof handler !== "function") throw new TypeError("listen needs a handler function");
        const id = ++lastId;
        if (!subscriptions.has(name)) subscriptions.set(name, new Map());
        subscriptions.get(name).set(id, handler);
        invoke("shell:event|listen", { event: name, handler: id }).catch((reason) =>
            console.error(`could not subscribe to ${name}: ${errorText(reason)}`),
        );
        let active = true;
        return () => {
            if (!active) return;
            active = false;
            const handlers = subscriptions.get(name);
            if (handlers) {
                handlers.delete(id);
                if (handlers.size === 0) subscriptions.delete(name);
            }
            invoke("shell:event|unlisten", { event: name, eventId: id }).catch(() => {});
        };
    }

    // Called by the shell for every event it emits to the page.
    function deliver(event, payload) {
        const handlers = subscriptions.get(event);
        if (!handlers) return;
        for (const handler of Array.from(handlers.values())) {
            try {
                handler(payload);
            } catch (reason) {
                console.error(`handler of ${event} failed: ${errorText(reason)}`);
            }
        }
    }

    Object.defineProperty(window, "__PELLORA__", {
        value: Object.freeze({ invoke, listen, __deliver: deliver }),
        writable: false,
        configurable: false,
        enumerable: false,
    });
})();
