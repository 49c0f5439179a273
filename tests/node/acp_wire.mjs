// Runs an ACP agent as a child process and checks every line it writes.
//
// The agent's stdout is read here first: each newline-delimited message is
// recorded and validated against the JSON schema that ships with the ACP SDK,
// then handed on, byte for byte, to the SDK's own `ndJsonStream`. What the
// client writes is recorded too, so that a response can be checked against the
// result type of the method its request named.
import { spawn } from 'node:child_process';
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import Ajv2020 from 'ajv/dist/2020.js';

const SCHEMA_SPECIFIER = '@agentclientprotocol/sdk/schema/v1/schema.json';

// The schema tags integers with Rust's type names; checking their ranges
// catches a number the client could not read.
function integerFormat(min, max) {
  return { type: 'number', validate: (n) => Number.isInteger(n) && n >= min && n <= max };
}

/**
 * Loads the ACP schema and indexes its message types by method, from the
 * `x-side` / `x-method` tags the schema carries.
 */
export async function loadAcpSchema() {
  const file = fileURLToPath(import.meta.resolve(SCHEMA_SPECIFIER));
  const schema = JSON.parse(await readFile(file, 'utf8'));

  const ajv = new Ajv2020({ strict: false, allErrors: true, discriminator: true });
  ajv.addFormat('int32', integerFormat(-(2 ** 31), 2 ** 31 - 1));
  ajv.addFormat('int64', integerFormat(Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER));
  ajv.addFormat('uint16', integerFormat(0, 0xffff));
  ajv.addFormat('uint32', integerFormat(0, 0xffffffff));
  ajv.addFormat('uint64', integerFormat(0, Number.MAX_SAFE_INTEGER));
  ajv.addFormat('double', { type: 'number', validate: Number.isFinite });
  ajv.addFormat('uri', { type: 'string', validate: (s) => /^[A-Za-z][A-Za-z0-9+.-]*:/.test(s) });
  ajv.addSchema(schema, 'acp');

  // side "agent": what the agent handles (its requests' params and results);
  // side "client": what the client handles (the agent's requests and notifications).
  const byMethod = {
    agent: { Request: new Map(), Response: new Map(), Notification: new Map() },
    client: { Request: new Map(), Response: new Map(), Notification: new Map() },
  };
  for (const [name, def] of Object.entries(schema.$defs)) {
    const side = byMethod[def['x-side']];
    const suffix = name.match(/(Request|Response|Notification)$/)?.[1];
    if (side && suffix && def['x-method']) side[suffix].set(def['x-method'], name);
  }

  const validators = new Map();
  /** Errors of `value` against `$defs[name]`, or null when it validates. */
  function check(name, value) {
    let validate = validators.get(name);
    if (!validate) {
      validate = ajv.getSchema(`acp#/$defs/${name}`);
      if (!validate) throw new Error(`the ACP schema has no type ${name}`);
      validators.set(name, validate);
    }
    return validate(value) ? null : validate.errors.map((e) => ({ ...e }));
  }

  return { check, byMethod };
}

/**
 * Records both directions of one connection and validates the agent's side.
 * `log` holds {from: 'client' | 'agent', message} in wire order; `problems`
 * holds one entry per agent line that is not a valid ACP message.
 */
export class WireCheck {
  constructor(schema) {
    this.schema = schema;
    this.log = [];
    this.problems = [];
    this.clientRequests = new Map(); // request id -> method, for the agent's responses
  }

  fromClient(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return; // the SDK only writes JSON; nothing to learn from the rest
    }
    this.log.push({ from: 'client', message });
    if (typeof message.method === 'string' && message.id !== undefined) {
      this.clientRequests.set(JSON.stringify(message.id), message.method);
    }
  }

  fromAgent(line) {
    if (line.trim() === '') return;
    let message;
    try {
      message = JSON.parse(line);
    } catch (err) {
      this.problems.push({ line, reason: `not JSON: ${err.message}` });
      return;
    }
    this.log.push({ from: 'agent', message });
    for (const reason of this.#validate(message)) this.problems.push({ line, ...reason });
  }

  #validate(message) {
    const out = [];
    const against = (type, value, what) => {
      const errors = this.schema.check(type, value);
      if (errors) out.push({ reason: `${what} does not validate as ${type}`, errors });
    };
    if (message === null || typeof message !== 'object' || Array.isArray(message)) {
      return [{ reason: 'not a JSON object' }];
    }
    if (message.jsonrpc !== '2.0') out.push({ reason: 'jsonrpc is not "2.0"' });
    const { byMethod } = this.schema;

    if (typeof message.method === 'string') {
      const isRequest = message.id !== undefined;
      against(isRequest ? 'AgentRequest' : 'AgentNotification', message, 'message');
      const type = byMethod.client[isRequest ? 'Request' : 'Notification'].get(message.method);
      if (!type) {
        out.push({ reason: `no schema type for the agent ${isRequest ? 'request' : 'notification'} ${message.method}` });
      } else {
        against(type, message.params, 'params');
      }
      return out;
    }

    against('AgentResponse', message, 'message');
    const hasResult = Object.hasOwn(message, 'result');
    const hasError = Object.hasOwn(message, 'error');
    if (hasResult === hasError) {
      out.push({ reason: 'a response needs exactly one of result and error' });
      return out;
    }
    if (hasError) {
      against('Error', message.error, 'error');
      return out;
    }
    const method = this.clientRequests.get(JSON.stringify(message.id));
    if (!method) {
      out.push({ reason: `response to id ${JSON.stringify(message.id)}, which the client never sent` });
      return out;
    }
    const type = byMethod.agent.Response.get(method);
    if (!type) out.push({ reason: `no schema type for the result of ${method}` });
    else against(type, message.result, `result of ${method}`);
    return out;
  }

  /** A readable report of the problems, for an assertion message. */
  report() {
    return this.problems
      .map((p) => {
        const errors = (p.errors ?? [])
          .slice(0, 12)
          .map((e) => `    ${e.instancePath || '/'} ${e.message} (${e.schemaPath}) ${JSON.stringify(e.params)}`)
          .join('\n');
        return `- ${p.reason}\n  line: ${p.line}\n${errors}`;
      })
      .join('\n');
  }

  /** Index in `log` of the agent's response to the client request `id`. */
  responseIndex(id) {
    return this.log.findIndex(
      (e) => e.from === 'agent' && e.message.method === undefined && e.message.id === id,
    );
  }
}

// Splits a byte stream into lines; the trailing piece is kept until its newline.
function lineSplitter(onLine) {
  let pending = Buffer.alloc(0);
  return {
    push(bytes) {
      pending = pending.length ? Buffer.concat([pending, bytes]) : bytes;
      let start = 0;
      for (let nl = pending.indexOf(10, start); nl !== -1; nl = pending.indexOf(10, start)) {
        onLine(pending.subarray(start, nl).toString('utf8'));
        start = nl + 1;
      }
      pending = pending.subarray(start);
    },
    flush() {
      if (pending.length) onLine(pending.toString('utf8'));
      pending = Buffer.alloc(0);
    },
  };
}

/**
 * Spawns the agent and returns the byte streams for `ndJsonStream` with the
 * tap in between, plus `stop()`, which ends stdin, waits a bounded time for the
 * child to leave and kills it otherwise.
 */
export function spawnAgent(command, args, { env, wire }) {
  const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    stderr += text;
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  // A spawn failure (no such file) arrives as 'error'; surface it on the streams.
  const spawnError = new Promise((resolve) => child.once('error', resolve));

  // The SDK cancels its reader when the connection closes; bytes that still
  // arrive are recorded but no longer handed on.
  let open = true;
  const input = new ReadableStream({
    start(controller) {
      const lines = lineSplitter((line) => wire.fromAgent(line));
      child.stdout.on('data', (bytes) => {
        lines.push(bytes);
        if (open) controller.enqueue(new Uint8Array(bytes));
      });
      child.stdout.on('end', () => {
        lines.flush();
        if (open) controller.close();
        open = false;
      });
      spawnError.then((err) => {
        if (open) controller.error(err);
        open = false;
      });
    },
    cancel() {
      open = false;
    },
  });

  const clientLines = lineSplitter((line) => wire.fromClient(line));
  const output = new WritableStream({
    write(bytes) {
      clientLines.push(Buffer.from(bytes));
      return new Promise((resolve, reject) => {
        child.stdin.write(bytes, (err) => (err ? reject(err) : resolve()));
      });
    },
    close() {
      child.stdin.end();
    },
  });
  child.stdin.on('error', () => {}); // a closed pipe shows up as the child's exit

  async function stop(graceMs = 5000) {
    if (child.exitCode === null && child.signalCode === null) {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
      await exited;
      clearTimeout(timer);
    }
    return exited;
  }

  return { child, input, output, stop, exited, stderr: () => stderr };
}
