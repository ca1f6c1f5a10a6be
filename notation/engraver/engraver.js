// The engraving engine as a helper process of the client library.
//
// The engine is the WebAssembly build of the engraver; its C functions are
// called directly (as a native build would be), never through the
// JavaScript toolkit class, so texts and results pass unchanged.
//
// Protocol: one JSON request per line on standard input, one JSON answer per
// line on standard output, in order. A request is {"op":..,"tk":..,"arg":..,
// "page":..}; the answer is {"ok":true,"value":..} or {"ok":false,
// "error":".."}. The first line written is {"ready":true}. Standard input
// and output are read and written synchronously and only here: the engine's
// own messages are switched off and console output is dropped, so nothing
// else ever reaches standard output.
'use strict';

const fs = require('fs');

for (const k of ['log', 'info', 'warn', 'error', 'debug', 'trace']) console[k] = () => {};

const verovio = require('verovio');
const M = verovio.module;

function writeLine(obj) {
    const buf = Buffer.from(JSON.stringify(obj) + '\n', 'utf8');
    let off = 0;
    while (off < buf.length) {
        try {
            off += fs.writeSync(1, buf, off, buf.length - off);
        } catch (e) {
            if (e.code !== 'EAGAIN') throw e;
        }
    }
}

// Strings go into the engine's heap through malloc, never on its stack, so
// documents of any size can be passed.
const encoder = new TextEncoder();
function withString(s, fn) {
    const bytes = encoder.encode(s);
    const p = M._malloc(bytes.length + 1);
    try {
        M.HEAPU8.set(bytes, p);
        M.HEAPU8[p + bytes.length] = 0;
        return fn(p);
    } finally {
        M._free(p);
    }
}

function start() {
    const c = {
        constructor: M.cwrap('vrvToolkit_constructor', 'number', []),
        destructor: M.cwrap('vrvToolkit_destructor', null, ['number']),
        setOptions: M.cwrap('vrvToolkit_setOptions', null, ['number', 'number']),
        loadData: M.cwrap('vrvToolkit_loadData', 'number', ['number', 'number']),
        renderToSVG: M.cwrap('vrvToolkit_renderToSVG', 'string', ['number', 'number', 'number']),
        renderToTimemap: M.cwrap('vrvToolkit_renderToTimemap', 'string', ['number', 'number']),
        getMEI: M.cwrap('vrvToolkit_getMEI', 'string', ['number', 'number']),
        edit: M.cwrap('vrvToolkit_edit', 'number', ['number', 'number']),
        getMIDIValuesForElement: M.cwrap('vrvToolkit_getMIDIValuesForElement', 'string', ['number', 'number']),
    };
    M.cwrap('enableLog', null, ['number'])(0);

    const live = new Set();
    function toolkit(req) {
        if (!live.has(req.tk)) throw new Error('no toolkit ' + req.tk);
        return req.tk;
    }
    const ops = {
        new: () => {
            const tk = c.constructor();
            if (tk) live.add(tk);
            return tk || null;
        },
        delete: (r) => {
            c.destructor(toolkit(r));
            live.delete(r.tk);
            return null;
        },
        setOptions: (r) => withString(r.arg, (p) => c.setOptions(toolkit(r), p)) ?? null,
        loadData: (r) => !!withString(r.arg, (p) => c.loadData(toolkit(r), p)),
        renderToSVG: (r) => c.renderToSVG(toolkit(r), r.page, 0) ?? null,
        renderToTimemap: (r) => withString(r.arg, (p) => c.renderToTimemap(toolkit(r), p)) ?? null,
        getMEI: (r) => withString(r.arg, (p) => c.getMEI(toolkit(r), p)) ?? null,
        edit: (r) => !!withString(r.arg, (p) => c.edit(toolkit(r), p)),
        getMIDIValuesForElement: (r) => withString(r.arg, (p) => c.getMIDIValuesForElement(toolkit(r), p)) ?? null,
    };

    function handle(line) {
        let req;
        try {
            req = JSON.parse(line);
        } catch (e) {
            return { ok: false, error: 'request is not JSON' };
        }
        const op = ops[req.op];
        if (!op) return { ok: false, error: 'unknown op' };
        try {
            return { ok: true, value: op(req) };
        } catch (e) {
            return { ok: false, error: String(e && e.message) };
        }
    }

    writeLine({ ready: true });
    const chunk = Buffer.alloc(1 << 16);
    let pending = [];
    for (;;) {
        let n;
        try {
            n = fs.readSync(0, chunk, 0, chunk.length, null);
        } catch (e) {
            if (e.code === 'EAGAIN') continue;
            if (e.code === 'EOF') break;
            throw e;
        }
        if (n === 0) break;
        let start = 0;
        for (let i = 0; i < n; ++i) {
            if (chunk[i] !== 10) continue;
            pending.push(Buffer.from(chunk.subarray(start, i)));
            writeLine(handle(Buffer.concat(pending).toString('utf8')));
            pending = [];
            start = i + 1;
        }
        if (start < n) pending.push(Buffer.from(chunk.subarray(start, n)));
    }
    process.exit(0);
}

M.onRuntimeInitialized = start;
