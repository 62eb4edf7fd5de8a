// Checks the service's OpenAPI document, and answers the service gave against it.
//
//   node tests/openapi/validate.mjs --spec docs/openapi.yaml [--answers FILE.jsonl]
//                                   [--requests FILE.json]
//
// 1. The document must be a valid OpenAPI 3.1 document, and every Schema Object in it must
//    compile as JSON Schema 2020-12 in ajv's strict mode: the OpenAPI schema leaves Schema
//    Objects unchecked, and strict mode refuses unknown keywords (a misspelt `minimun` would
//    otherwise constrain nothing).
// 2. With --answers, each line of FILE is one answer:
//      {"method":"POST","path":"/api/v2/run","status":200,
//       "content_type":"application/json","body":"<the raw body>","headers":{...}}
//    `content_type` is null or absent when the service sent none; `headers` (lower-case
//    names) is optional and, when given, is checked against the response's declared headers.
//    Each answer must match a declared operation and response, a declared media type, and
//    the media type's schema.
// 3. With --requests, FILE is a table of request bodies and the answers they get,
//      {"rows":[{"name":"…","body":"<the raw body>","v2":{"status":422,"kind":"bad_member"},
//                "v1":422}, …]}
//    (`v1` where the row is sent to /api/run too). Each body's verdict by the description is
//    found from the raw text: not JSON, nested deeper than the request body's
//    `x-max-nesting`, a described member given twice where it says `x-repeated-members:
//    refused`, or not valid against the body's schema; else accepted. The row's status must
//    be that verdict's (REFUSALS), or one that is none of them for an accepted body, and v2's
//    kind must fit the declared response for its status.
// Exit status: 0 when everything matches, 1 when something doesn't (or FILE is missing or
// empty), 2 for a bad command line.
import { readFile } from 'node:fs/promises';
import { parseArgs } from 'node:util';

import { Validator } from '@seriousme/openapi-schema-validator';
import Ajv2020 from 'ajv/dist/2020.js';
import YAML from 'yaml';

// The base URI the document is registered under in ajv; schema refs point into it.
const DOC_ID = 'https://zembo-code.invalid/openapi.json';
const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
// Marks a media type whose body the service sends without a content-type header.
const BARE_BODY = 'x-sent-without-content-type';

function usage(message) {
    console.error(`validate.mjs: ${message}`);
    console.error(
        'usage: node validate.mjs --spec FILE.yaml [--answers FILE.jsonl] [--requests FILE.json]',
    );
    process.exit(2);
}

function pointer(parts) {
    return '/' + parts.map((p) => String(p).replaceAll('~', '~0').replaceAll('/', '~1')).join('/');
}

// A pointer as a URI fragment: each part percent-encoded (media types hold spaces and ";").
function fragment(parts) {
    return (
        '#/' +
        parts
            .map((p) => encodeURIComponent(String(p).replaceAll('~', '~0').replaceAll('/', '~1')))
            .join('/')
    );
}

// The parts of a local reference "#/a/b~1c" as ["a", "b/c"].
function ref_parts(ref) {
    if (!ref.startsWith('#/')) throw new Error(`only local references are followed: ${ref}`);
    return ref
        .slice(2)
        .split('/')
        .map((raw) => decodeURIComponent(raw).replaceAll('~1', '/').replaceAll('~0', '~'));
}

function node_at(doc, parts) {
    let node = doc;
    for (const part of parts) {
        if (node === null || typeof node !== 'object' || !Object.hasOwn(node, part)) {
            throw new Error(`unresolved reference ${pointer(parts)}`);
        }
        node = node[part];
    }
    return node;
}

// Follows an OpenAPI (not JSON Schema) $ref chain from `parts`: responses, headers, request
// bodies. Returns the object reached and where it is, so that schemas inside it compile at
// their own place (their refs are relative to the document either way).
function follow(doc, parts) {
    const seen = new Set();
    let node = node_at(doc, parts);
    while (node && typeof node === 'object' && typeof node.$ref === 'string') {
        if (seen.has(node.$ref)) throw new Error(`reference loop at ${node.$ref}`);
        seen.add(node.$ref);
        parts = ref_parts(node.$ref);
        node = node_at(doc, parts);
    }
    return { node, parts };
}

function format_errors(errors) {
    return (errors ?? [])
        .map((e) => {
            const where = e.instancePath || '(root)';
            const p = e.params ?? {};
            let extra = '';
            if (p.additionalProperty !== undefined) extra = ` (${p.additionalProperty})`;
            else if (p.allowedValue !== undefined) extra = ` (${JSON.stringify(p.allowedValue)})`;
            else if (p.allowedValues !== undefined) extra = ` (${JSON.stringify(p.allowedValues)})`;
            return `${where} ${e.message}${extra}`;
        })
        .join('; ');
}

// Where the document holds Schema Objects, as pointer parts: components, request bodies,
// responses and their headers, parameters.
function schema_locations(doc) {
    const found = [];
    const media = (content, base) => {
        for (const [type, entry] of Object.entries(content ?? {})) {
            if (entry && entry.schema !== undefined) found.push([...base, 'content', type, 'schema']);
        }
    };
    const headers = (list, base) => {
        for (const [name, header] of Object.entries(list ?? {})) {
            if (header && header.schema !== undefined) found.push([...base, 'headers', name, 'schema']);
        }
    };
    const response = (r, base) => {
        if (!r || r.$ref) return;
        media(r.content, base);
        headers(r.headers, base);
    };
    const parameters = (list, base) => {
        (list ?? []).forEach((p, i) => {
            if (p && p.schema !== undefined) found.push([...base, 'parameters', i, 'schema']);
        });
    };
    for (const name of Object.keys(doc.components?.schemas ?? {})) {
        found.push(['components', 'schemas', name]);
    }
    for (const [name, r] of Object.entries(doc.components?.responses ?? {})) {
        response(r, ['components', 'responses', name]);
    }
    for (const [name, b] of Object.entries(doc.components?.requestBodies ?? {})) {
        if (b && !b.$ref) media(b.content, ['components', 'requestBodies', name]);
    }
    for (const [name, h] of Object.entries(doc.components?.headers ?? {})) {
        if (h && h.schema !== undefined) found.push(['components', 'headers', name, 'schema']);
    }
    for (const [name, p] of Object.entries(doc.components?.parameters ?? {})) {
        if (p && p.schema !== undefined) found.push(['components', 'parameters', name, 'schema']);
    }
    for (const [path, item] of Object.entries(doc.paths ?? {})) {
        parameters(item.parameters, ['paths', path]);
        for (const method of METHODS) {
            const op = item[method];
            if (!op) continue;
            const base = ['paths', path, method];
            parameters(op.parameters, base);
            if (op.requestBody && !op.requestBody.$ref) {
                media(op.requestBody.content, [...base, 'requestBody']);
            }
            for (const [status, r] of Object.entries(op.responses ?? {})) {
                response(r, [...base, 'responses', status]);
            }
        }
    }
    return found;
}

function make_ajv(doc) {
    const ajv = new Ajv2020({ strict: true, allErrors: true, allowUnionTypes: true });
    // The keywords the OpenAPI base dialect adds to JSON Schema 2020-12: annotations here.
    ajv.addVocabulary(['discriminator', 'xml', 'externalDocs', 'example']);
    // The whole document is registered, so that refs resolve as they are written; ajv
    // compiles its root on the first ref, and the OpenAPI Object's members are no schema
    // keywords. They are known as annotations only, and each Schema Object is then compiled
    // on its own, strictly.
    const top = Object.keys(doc).filter((k) => !ajv.getKeyword(k));
    ajv.addVocabulary(top);
    ajv.addSchema(doc, DOC_ID);
    return ajv;
}

// Compiles the schema at `parts` of the document, with its refs resolved in the document.
function compile_at(ajv, cache, parts) {
    const ref = DOC_ID + fragment(parts);
    let validate = cache.get(ref);
    if (!validate) {
        validate = ajv.compile({ $ref: ref });
        cache.set(ref, validate);
    }
    return validate;
}

async function check_document(path) {
    let text;
    try {
        text = await readFile(path, 'utf8');
    } catch (error) {
        console.error(`${path}: cannot read: ${error.message}`);
        return null;
    }
    let doc;
    try {
        doc = YAML.parse(text, { prettyErrors: true });
    } catch (error) {
        console.error(`${path}: not YAML: ${error.message}`);
        return null;
    }
    if (doc === null || typeof doc !== 'object' || !String(doc.openapi).startsWith('3.1.')) {
        console.error(`${path}: not an OpenAPI 3.1 document (openapi: ${doc?.openapi})`);
        return null;
    }

    const validator = new Validator();
    const result = await validator.validate(structuredClone(doc));
    if (!result.valid) {
        console.error(`${path}: not a valid OpenAPI 3.1 document:`);
        const errors = Array.isArray(result.errors) ? result.errors : [result.errors];
        for (const e of errors) {
            if (typeof e === 'string') console.error(`  ${e}`);
            else if (e.instancePath !== undefined) console.error(`  ${format_errors([e])} ${JSON.stringify(e.params)}`);
            else console.error(`  ${JSON.stringify(e)}`);
        }
        return null;
    }

    const ajv = make_ajv(doc);
    const cache = new Map();
    const locations = schema_locations(doc);
    let failed = false;
    for (const parts of locations) {
        try {
            compile_at(ajv, cache, parts);
        } catch (error) {
            console.error(`${path}: schema at ${pointer(parts)}: ${error.message}`);
            failed = true;
        }
    }
    if (failed) return null;
    return { doc, ajv, cache, schemas: locations.length };
}

// The path item for a request path: literal paths first, then templated ones.
function find_path(doc, path) {
    const paths = doc.paths ?? {};
    if (Object.hasOwn(paths, path)) return path;
    for (const template of Object.keys(paths)) {
        if (!template.includes('{')) continue;
        const pattern = template
            .split(/(\{[^}]+\})/)
            .map((piece) => (piece.startsWith('{') ? '[^/]+' : piece.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')))
            .join('');
        if (new RegExp(`^${pattern}$`).test(path)) return template;
    }
    return null;
}

function media_essence(type) {
    return type.split(';')[0].trim().toLowerCase();
}

function media_params(type) {
    return type
        .split(';')
        .slice(1)
        .map((p) => p.trim().toLowerCase().replace(/\s*=\s*/, '='))
        .filter((p) => p !== '')
        .sort()
        .join(';');
}

// Whether the header value `actual` is one the declared media type range `declared` covers;
// parameters count only when the declaration names some.
function media_matches(declared, actual) {
    const want = media_essence(declared);
    const got = media_essence(actual);
    const [want_type, want_sub] = want.split('/');
    const [got_type, got_sub] = got.split('/');
    if (want_sub === undefined || got_sub === undefined) return false;
    const type_ok = want_type === '*' || want_type === got_type;
    let sub_ok = want_sub === '*' || want_sub === got_sub;
    // "application/*+json" covers every subtype with the +json suffix.
    if (!sub_ok && want_sub.startsWith('*+')) sub_ok = got_sub.endsWith(want_sub.slice(1));
    if (!type_ok || !sub_ok) return false;
    const want_params = media_params(declared);
    return want_params === '' || want_params === media_params(actual);
}

function is_json_media(type) {
    const essence = media_essence(type);
    return essence === 'application/json' || essence.endsWith('+json');
}

function header_value(raw, schema) {
    const types = [].concat(schema?.type ?? []);
    if ((types.includes('integer') || types.includes('number')) && /^-?[0-9]+(\.[0-9]+)?$/.test(raw)) {
        return Number(raw);
    }
    return raw;
}

// The problems of one answer, as texts; empty when it matches the document.
function check_answer(checked, answer) {
    const { doc, ajv, cache } = checked;
    const problems = [];
    const method = String(answer.method ?? '').toLowerCase();
    const path = String(answer.path ?? '').split('?')[0];
    const status = answer.status;
    if (!METHODS.includes(method)) return [`no such method in OpenAPI: ${answer.method}`];
    if (!Number.isInteger(status)) return [`status is not an integer: ${JSON.stringify(status)}`];
    if (typeof answer.body !== 'string') return ['body is not a string'];

    const template = find_path(doc, path);
    if (template === null) return ['no such path in the document'];
    const operation = doc.paths[template][method];
    if (!operation) return [`no ${method.toUpperCase()} operation on ${template}`];
    const responses = operation.responses ?? {};
    const key = [String(status), `${Math.floor(status / 100)}XX`, 'default'].find((k) =>
        Object.hasOwn(responses, k),
    );
    if (key === undefined) {
        return [`status ${status} is not declared (declared: ${Object.keys(responses).join(', ')})`];
    }
    const { node: response, parts: response_parts } = follow(doc, [
        'paths', template, method, 'responses', key,
    ]);

    // Headers, when the answer carries them.
    if (answer.headers && typeof answer.headers === 'object') {
        const sent = Object.fromEntries(
            Object.entries(answer.headers).map(([k, v]) => [k.toLowerCase(), String(v)]),
        );
        for (const name of Object.keys(response.headers ?? {})) {
            const { node: header, parts: header_parts } = follow(doc, [
                ...response_parts, 'headers', name,
            ]);
            const lower = name.toLowerCase();
            if (lower === 'content-type') continue;
            if (!(lower in sent)) {
                if (header.required) problems.push(`header ${lower} is missing`);
                continue;
            }
            if (header.schema === undefined) continue;
            const validate = compile_at(ajv, cache, [...header_parts, 'schema']);
            if (!validate(header_value(sent[lower], header.schema))) {
                problems.push(`header ${lower}: ${format_errors(validate.errors)}`);
            }
        }
    }

    // The media type: declared with the header the answer had, or declared as sent bare.
    const content = response.content ?? {};
    const declared = Object.keys(content)
        .map((type) => (content[type]?.[BARE_BODY] === true ? `${type} (sent without content-type)` : type))
        .join(', ');
    const sent_type = answer.content_type ?? '';
    const head = method === 'head';
    if (Object.keys(content).length === 0) {
        if (sent_type !== '') problems.push(`content type ${sent_type} where the response declares no body`);
        if (answer.body !== '') problems.push(`a body of ${answer.body.length} characters where the response declares none`);
        return problems;
    }
    let media;
    if (sent_type === '') {
        media = Object.keys(content).find((type) => content[type]?.[BARE_BODY] === true);
        if (media === undefined) {
            problems.push(`no content type, but the response declares ${declared}`);
            return problems;
        }
    } else {
        media = Object.keys(content).find(
            (type) => content[type]?.[BARE_BODY] !== true && media_matches(type, sent_type),
        );
        if (media === undefined) {
            problems.push(`content type ${sent_type} is not declared (declared: ${declared})`);
            return problems;
        }
    }
    if (head) {
        if (answer.body !== '') problems.push('a HEAD answer with a body');
        return problems;
    }
    if (content[media].schema === undefined) return problems;

    let value = answer.body;
    if (is_json_media(media)) {
        try {
            value = JSON.parse(answer.body);
        } catch (error) {
            problems.push(`body is not JSON: ${error.message}`);
            return problems;
        }
    } else if (!media_essence(media).startsWith('text/')) {
        return problems; // a body of another kind is not checked against a schema
    }
    const validate = compile_at(ajv, cache, [...response_parts, 'content', media, 'schema']);
    if (!validate(value)) problems.push(format_errors(validate.errors));
    return problems;
}

async function check_answers(checked, file) {
    let text;
    try {
        text = await readFile(file, 'utf8');
    } catch (error) {
        console.error(`${file}: cannot read: ${error.message}`);
        return false;
    }
    const lines = text
        .split('\n')
        .map((line, i) => [i + 1, line.trim()])
        .filter(([, line]) => line !== '');
    if (lines.length === 0) {
        console.error(`${file}: no answers`);
        return false;
    }
    let failed = 0;
    for (const [number, line] of lines) {
        let answer;
        let problems;
        try {
            answer = JSON.parse(line);
            problems =
                answer && typeof answer === 'object' && !Array.isArray(answer)
                    ? check_answer(checked, answer)
                    : ['not a JSON object'];
        } catch (error) {
            answer = {};
            problems = [`unreadable: ${error.message}`];
        }
        if (problems.length > 0) {
            failed += 1;
            console.log(
                `answer ${number}: ${answer.method ?? '?'} ${answer.path ?? '?'} ${answer.status ?? '?'}: ` +
                    problems.join('; '),
            );
        }
    }
    if (failed > 0) {
        console.log(`${file}: ${failed} of ${lines.length} answers do not match the document`);
        return false;
    }
    console.log(`${file}: ${lines.length === 1 ? 'the answer matches' : `all ${lines.length} answers match`} the document`);
    return true;
}

// The status each refusal of the intake is answered with, per operation; the kinds are checked
// against the declared responses.
const REFUSALS = {
    '/api/run': { not_json: 422, too_deep: 422, repeated: 422, invalid: 422 },
    '/api/v2/run': { not_json: 400, too_deep: 400, repeated: 422, invalid: 422 },
};

// The deepest nesting of `text` (valid JSON) and the places of the members given twice, each
// as the path of names and indices down to it.
function scan_json(text) {
    const frames = [];
    const repeats = [];
    let deepest = 0;
    let i = 0;
    const path = () => frames.slice(1).map((f) => f.at);
    const value_begins = () => {
        const top = frames.at(-1);
        if (top && !top.object) top.index = top.count++;
    };
    while (i < text.length) {
        const c = text[i];
        if (c === '"') {
            let j = i + 1;
            while (text[j] !== '"') j += text[j] === '\\' ? 2 : 1;
            const string = JSON.parse(text.slice(i, j + 1));
            const top = frames.at(-1);
            if (top && top.object && top.expect_key) {
                if (top.keys.has(string)) repeats.push([...path(), string]);
                top.keys.add(string);
                top.expect_key = false;
                top.next_at = string;
            } else {
                value_begins();
            }
            i = j + 1;
            continue;
        }
        if (c === '{' || c === '[') {
            value_begins();
            const top = frames.at(-1);
            const at = top ? (top.object ? top.next_at : top.index) : null;
            frames.push({ object: c === '{', keys: new Set(), expect_key: true, count: 0, at });
            deepest = Math.max(deepest, frames.length);
        } else if (c === '}' || c === ']') {
            frames.pop();
        } else if (c === ',') {
            if (frames.at(-1).object) frames.at(-1).expect_key = true;
        } else if (!' \t\r\n:'.includes(c)) {
            // A number, true, false or null: one value, however many bytes.
            value_begins();
            while (i + 1 < text.length && !' \t\r\n,]}'.includes(text[i + 1])) i += 1;
        }
        i += 1;
    }
    return { deepest, repeats };
}

// Whether the schema at `parts` describes the member at `path` (names and indices), through
// properties, items, prefixItems and the alternatives of allOf, oneOf and anyOf.
function describes(doc, at, path) {
    const { node, parts } = follow(doc, at);
    if (path.length === 0) return true;
    const [step, ...rest] = path;
    for (const key of ['allOf', 'oneOf', 'anyOf']) {
        for (let n = 0; n < (node[key] ?? []).length; n++) {
            if (describes(doc, [...parts, key, n], path)) return true;
        }
    }
    if (typeof step === 'string' && node.properties && Object.hasOwn(node.properties, step)) {
        return describes(doc, [...parts, 'properties', step], rest);
    }
    if (typeof step === 'number') {
        if (node.prefixItems && step < node.prefixItems.length) {
            return describes(doc, [...parts, 'prefixItems', step], rest);
        }
        if (node.items) return describes(doc, [...parts, 'items'], rest);
    }
    return false;
}

// The description's verdict on a POST of `body` to `path`.
function verdict(checked, path, body) {
    const { doc, ajv, cache } = checked;
    const { node: request, parts } = follow(doc, ['paths', path, 'post', 'requestBody']);
    const schema_parts = [...parts, 'content', 'application/json', 'schema'];
    let value;
    try {
        value = JSON.parse(body);
    } catch {
        return 'not_json';
    }
    const { deepest, repeats } = scan_json(body);
    const most = request['x-max-nesting'];
    if (Number.isInteger(most) && deepest > most) return 'too_deep';
    if (
        request['x-repeated-members'] === 'refused' &&
        repeats.some((at) => describes(doc, schema_parts, at))
    ) {
        return 'repeated';
    }
    const validate = compile_at(ajv, cache, schema_parts);
    return validate(value) ? 'accepted' : 'invalid';
}

// The status of `verdict` on `path` against the row's: [] when they agree.
function verdict_problems(path, found, status) {
    const refusals = REFUSALS[path];
    const statuses = new Set(Object.values(refusals));
    if (found === 'accepted') {
        return statuses.has(status) ? [`${path}: the description accepts it, the row has ${status}`] : [];
    }
    return refusals[found] === status ? [] : [`${path}: the description refuses it (${found}, ${refusals[found]}), the row has ${status}`];
}

async function check_requests(checked, file) {
    let rows;
    try {
        rows = JSON.parse(await readFile(file, 'utf8')).rows;
    } catch (error) {
        console.error(`${file}: cannot read: ${error.message}`);
        return false;
    }
    if (!Array.isArray(rows) || rows.length === 0) {
        console.error(`${file}: no rows`);
        return false;
    }
    let failed = 0;
    for (const row of rows) {
        const problems = [];
        const v2 = verdict(checked, '/api/v2/run', row.body);
        problems.push(...verdict_problems('/api/v2/run', v2, row.v2?.status));
        if (v2 !== 'accepted') {
            // The row's kind in an answer of that status; the message is the service's own.
            const body = JSON.stringify({ error: { kind: row.v2?.kind, message: '…' } });
            const answer = { method: 'POST', path: '/api/v2/run', status: row.v2?.status, content_type: 'application/json', body };
            problems.push(...check_answer(checked, answer).map((p) => `/api/v2/run: ${p}`));
        }
        if (row.v1 !== undefined) {
            problems.push(...verdict_problems('/api/run', verdict(checked, '/api/run', row.body), row.v1));
        }
        if (problems.length > 0) {
            failed += 1;
            console.log(`request "${row.name}": ${problems.join('; ')}`);
        }
    }
    if (failed > 0) {
        console.log(`${file}: ${failed} of ${rows.length} requests do not get the description's verdict`);
        return false;
    }
    console.log(`${file}: all ${rows.length} requests get the description's verdict`);
    return true;
}

async function main() {
    let values;
    try {
        ({ values } = parseArgs({
            options: {
                spec: { type: 'string' },
                answers: { type: 'string' },
                requests: { type: 'string' },
            },
            strict: true,
            allowPositionals: false,
        }));
    } catch (error) {
        usage(error.message);
    }
    if (!values.spec) usage('--spec is required');

    const checked = await check_document(values.spec);
    if (!checked) process.exit(1);
    console.log(
        `${values.spec}: a valid OpenAPI ${checked.doc.openapi} document; ` +
            `${checked.schemas} schemas compile as JSON Schema 2020-12`,
    );
    let failed = false;
    if (values.answers !== undefined && !(await check_answers(checked, values.answers))) {
        failed = true;
    }
    if (values.requests !== undefined && !(await check_requests(checked, values.requests))) {
        failed = true;
    }
    if (failed) process.exit(1);
}

await main();
