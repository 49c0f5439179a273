// The engine's ACP agent driven by the official ACP client library.
//
// `qm_acp_agent` (path in QM_ACP_AGENT) runs against a scripted loopback
// OpenAI-compatible provider. One client session walks through initialize,
// session/new, prompts (text and thinking, a tool call that asks permission and
// writes through the client, a cancelled turn), session/list, session/load,
// session/set_mode and session/set_config_option; a second agent process then
// loads the session from its files. Every line the agents write is validated
// against the JSON schema shipped with the SDK; the last test fails with the
// exact messages and schema errors of anything that does not validate.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtemp, mkdir, readFile, realpath, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { client, methods, ndJsonStream, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { lastUserText, offeredTools, startMockProvider } from './acp_mock_provider.mjs';
import { loadAcpSchema, spawnAgent, WireCheck } from './acp_wire.mjs';

const AGENT = process.env.QM_ACP_AGENT;
const STEP_MS = 20_000; // upper bound for any single exchange

const GREET = 'Say hello to the tests.';
const WRITE = 'Write the notes file.';
const HANG = 'Start a long answer.';
const PLAN = 'What would you change?';
const TOOL_ARGS = { path: 'out.txt', content: 'written by the model\n' };

// The provider's side of each prompt; a tool result gets the closing answer.
function script(body) {
  const last = body.messages?.at(-1);
  if (last?.role === 'tool') return { deltas: [{ role: 'assistant', content: 'Wrote it.' }] };
  const text = lastUserText(body);
  switch (text) {
    case GREET:
      return {
        deltas: [
          { role: 'assistant', content: null, reasoning_content: 'Thinking ' },
          { reasoning_content: 'it over.' },
          { content: 'Hello' },
          { content: ', world.' },
        ],
      };
    case WRITE: {
      const args = JSON.stringify(TOOL_ARGS);
      const cut = args.indexOf(',') + 1;
      return {
        deltas: [
          {
            role: 'assistant',
            content: null,
            tool_calls: [
              { index: 0, id: 'call_w1', type: 'function', function: { name: 'write_file', arguments: '' } },
            ],
          },
          { tool_calls: [{ index: 0, function: { arguments: args.slice(0, cut) } }] },
          { tool_calls: [{ index: 0, function: { arguments: args.slice(cut) } }] },
        ],
        finish: 'tool_calls',
      };
    }
    case HANG:
      return { deltas: [{ role: 'assistant', content: 'Working' }], hang: true };
    case PLAN:
      return { deltas: [{ role: 'assistant', content: 'Nothing yet.' }] };
    default:
      throw new Error(`no reply scripted for ${JSON.stringify(text)}`);
  }
}

function modesState(current) {
  return {
    currentModeId: current,
    availableModes: [
      { id: 'code', name: 'Code', description: 'Full tool access; tool calls request permission.' },
      {
        id: 'architect',
        name: 'Architect',
        description: 'Read-only: inspects and plans without editing or executing.',
      },
    ],
  };
}

function configOptions(model, effort) {
  return [
    {
      id: 'model',
      name: 'Model',
      // The provider that serves the session's model, beside the model's name.
      _meta: { provider: 'mock' },
      category: 'model',
      type: 'select',
      currentValue: model,
      options: ['mock-model', 'mock-2'].map((m) => ({ value: m, name: m, _meta: { provider: 'mock' } })),
    },
    {
      id: 'effort',
      name: 'Effort',
      category: 'thought_level',
      type: 'select',
      currentValue: effort,
      options: [
        {
          value: 'default',
          name: 'Default',
          description: "The provider's own default; no effort parameters sent.",
        },
        { value: 'low', name: 'Low' },
        { value: 'medium', name: 'Medium' },
        { value: 'high', name: 'High' },
      ],
    },
  ];
}

const text = (t) => ({ type: 'text', text: t });
const thinking = (t) => ({ type: 'text', text: t, _meta: { kind: 'thinking' } });

function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function waitFor(predicate, ms, what, signal) {
  const deadline = Date.now() + ms;
  while (!predicate()) {
    if (signal?.aborted) throw new Error(`the connection closed while waiting for ${what}`);
    if (Date.now() > deadline) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// The child only needs loopback; proxies from the environment would take the
// provider's requests elsewhere.
function childEnv(home) {
  const env = { ...process.env, HOME: home, NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost' };
  for (const key of ['HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY', 'http_proxy', 'https_proxy', 'all_proxy']) {
    delete env[key];
  }
  return env;
}

// One agent process with an SDK client connected to it. The client declares
// both file-system capabilities, allows every tool call once and records what
// the agent asked of it.
function connectAgent({ schema, configPath, env, workDir }) {
  const peer = {
    wire: new WireCheck(schema),
    updates: [], // session/update params as the SDK handed them over
    permissionRequests: [],
    fileWrites: [],
  };
  peer.process = spawnAgent(AGENT, ['--config', configPath], { env, wire: peer.wire });
  const app = client({ name: 'quillmar-acp-check' })
    .onRequest(methods.client.session.requestPermission, ({ params }) => {
      peer.permissionRequests.push(params);
      return { outcome: { outcome: 'selected', optionId: 'allow_once' } };
    })
    .onRequest(methods.client.fs.writeTextFile, async ({ params }) => {
      peer.fileWrites.push(params);
      if (path.relative(workDir, params.path).startsWith('..')) {
        throw new Error(`write outside the work directory: ${params.path}`);
      }
      await writeFile(params.path, params.content);
      return {};
    })
    .onRequest(methods.client.fs.readTextFile, async ({ params }) => ({
      content: await readFile(params.path, 'utf8'),
    }))
    .onNotification(methods.client.session.update, ({ params }) => {
      peer.updates.push(params);
    });
  peer.connection = app.connect(ndJsonStream(peer.process.output, peer.process.input));
  peer.agent = peer.connection.agent;
  return peer;
}

async function disconnect(peer) {
  if (!peer) return;
  peer.connection.close();
  const exit = await peer.process.stop();
  if (exit.code !== 0 && exit.signal === null) {
    // Not a failure by itself, but worth seeing next to one.
    console.log(`qm_acp_agent exited with ${exit.code}; stderr:\n${peer.process.stderr()}`);
  }
}

// Sends one request and returns its result with what the agent wrote between
// the request and its answer, read off the wire.
async function exchange(peer, method, params) {
  const { wire, process: child } = peer;
  const sent = wire.log.length;
  const result = await within(peer.agent.request(method, params), STEP_MS, method).catch((err) => {
    if (child.child.exitCode !== null) {
      err.message += `\nqm_acp_agent exited with ${child.child.exitCode}; stderr:\n${child.stderr()}`;
    }
    throw err;
  });
  const requestAt = wire.log.findIndex((e, i) => i >= sent && e.from === 'client' && e.message.method === method);
  assert.notEqual(requestAt, -1, `${method} request not seen on the wire`);
  const answerAt = wire.responseIndex(wire.log[requestAt].message.id);
  assert.ok(answerAt > requestAt, `${method} answer not seen on the wire`);
  const between = wire.log.slice(requestAt + 1, answerAt);
  return {
    result,
    between,
    answer: wire.log[answerAt].message,
    updates: between
      .filter((e) => e.from === 'agent' && e.message.method === 'session/update')
      .map((e) => e.message.params),
  };
}

describe('ACP agent with the SDK client', { skip: !AGENT && 'QM_ACP_AGENT is not set', timeout: 180_000 }, () => {
  let root;
  let workDir;
  let otherDir;
  let provider;
  let schema;
  let agentOptions;
  let first; // the agent process most of the steps talk to
  let second; // a later process over the same files
  let sessionId;

  before(async () => {
    root = await realpath(await mkdtemp(path.join(os.tmpdir(), 'qm-acp-')));
    workDir = path.join(root, 'work');
    otherDir = path.join(root, 'elsewhere');
    const agentDir = path.join(root, 'agent');
    const home = path.join(root, 'home');
    for (const dir of [workDir, otherDir, agentDir, home, path.join(agentDir, 'skills')]) {
      await mkdir(dir, { recursive: true });
    }
    await writeFile(path.join(agentDir, 'skills', 'review.md'), '# Review\nLook twice.\n');
    await writeFile(path.join(agentDir, 'skills', 'notes.txt'), 'not a skill\n');

    provider = await startMockProvider(script);
    // No api_key: the engine refuses to send one over plain http.
    const configPath = path.join(agentDir, 'config.toml');
    await writeFile(
      configPath,
      [
        'default_provider = "mock"',
        `work_dir = ${JSON.stringify(workDir)}`,
        '',
        '[providers.mock]',
        'kind = "openai_compatible"',
        `api_base = ${JSON.stringify(provider.url)}`,
        'default_model = "mock-model"',
        'models = ["mock-model", "mock-2"]',
        '',
      ].join('\n'),
    );

    schema = await loadAcpSchema();
    agentOptions = { schema, configPath, env: childEnv(home), workDir };
    first = connectAgent(agentOptions);
  });

  after(async () => {
    await disconnect(first);
    await disconnect(second);
    await provider?.close();
    if (root) await rm(root, { recursive: true, force: true });
  });

  const initializeParams = {
    protocolVersion: PROTOCOL_VERSION,
    clientCapabilities: { fs: { readTextFile: true, writeTextFile: true }, terminal: false },
    clientInfo: { name: 'quillmar-acp-check', version: '1.0.0' },
  };

  it('initialize answers the capabilities, the agent info and the status object', async () => {
    const { result } = await exchange(first, methods.agent.initialize, initializeParams);
    assert.equal(result.protocolVersion, PROTOCOL_VERSION);
    assert.deepEqual(result.agentCapabilities, {
      loadSession: true,
      promptCapabilities: { image: true, audio: false, embeddedContext: false },
      mcpCapabilities: { http: false, sse: false },
      sessionCapabilities: { list: {} },
    });
    assert.deepEqual(result.authMethods, []);
    assert.deepEqual(result.agentInfo, { name: 'quillmar', version: '0.18.0' });

    const meta = result._meta;
    assert.deepEqual(Object.keys(meta), ['models', 'mcp_servers', 'skills', 'tools', 'work_dir', 'thinking']);
    assert.deepEqual(meta.models, {
      default_provider: 'mock',
      providers: { mock: { default_model: 'mock-model', models: ['mock-model', 'mock-2'] } },
    });
    assert.deepEqual(meta.mcp_servers, []);
    assert.deepEqual(meta.skills, ['review']);
    assert.equal(meta.work_dir, workDir);
    assert.deepEqual(meta.thinking, { meta_key: 'kind', meta_value: 'thinking' });

    const names = meta.tools.map((t) => t.function?.name);
    for (const tool of meta.tools) {
      assert.deepEqual(Object.keys(tool), ['type', 'function']);
      assert.equal(tool.type, 'function');
      assert.deepEqual(Object.keys(tool.function), ['name', 'description', 'parameters']);
    }
    for (const name of ['read_file', 'write_file', 'edit_file', 'list_dir', 'delegate_task']) {
      assert.ok(names.includes(name), `tools lack ${name}: ${names.join(', ')}`);
    }
    assert.deepEqual(names, [...names].sort(), 'tools are not in name order');
  });

  it('session/new answers a v4 id, the code mode and the default model and effort', async () => {
    const { result } = await exchange(first, methods.agent.session.new, { cwd: workDir, mcpServers: [] });
    assert.match(result.sessionId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    sessionId = result.sessionId;
    assert.deepEqual(result, {
      sessionId,
      modes: modesState('code'),
      configOptions: configOptions('mock-model', 'default'),
    });
  });

  it('a prompt streams thinking and text before it ends the turn', async () => {
    const seen = first.updates.length;
    const turn = await exchange(first, methods.agent.session.prompt, {
      sessionId,
      prompt: [text(GREET)],
    });
    assert.deepEqual(turn.result, { stopReason: 'end_turn' });
    assert.deepEqual(turn.updates, [
      { sessionId, update: { sessionUpdate: 'agent_message_chunk', content: thinking('Thinking ') } },
      { sessionId, update: { sessionUpdate: 'agent_message_chunk', content: thinking('it over.') } },
      { sessionId, update: { sessionUpdate: 'agent_message_chunk', content: text('Hello') } },
      { sessionId, update: { sessionUpdate: 'agent_message_chunk', content: text(', world.') } },
    ]);
    // The SDK accepted every one of them and handed them over before the answer.
    assert.deepEqual(first.updates.slice(seen), turn.updates);
  });

  it('a tool call asks permission, writes through the client and reports its result', async () => {
    const requestsBefore = provider.requests.length;
    const target = path.join(workDir, 'out.txt');
    const turn = await exchange(first, methods.agent.session.prompt, { sessionId, prompt: [text(WRITE)] });
    assert.deepEqual(turn.result, { stopReason: 'end_turn' });

    assert.deepEqual(
      turn.updates.map((p) => p.update),
      [
        { sessionUpdate: 'tool_call', toolCallId: 'call_w1', title: 'write_file', kind: 'edit', rawInput: TOOL_ARGS },
        {
          sessionUpdate: 'tool_call_update',
          toolCallId: 'call_w1',
          status: 'completed',
          rawOutput: `Successfully wrote to ${target}`,
        },
        { sessionUpdate: 'agent_message_chunk', content: text('Wrote it.') },
      ],
    );

    assert.deepEqual(first.permissionRequests, [
      {
        sessionId,
        toolCall: {
          toolCallId: 'call_w1',
          kind: 'edit',
          status: 'pending',
          title: 'write_file',
          rawInput: TOOL_ARGS,
        },
        options: [
          { optionId: 'allow_once', name: 'Allow Once', kind: 'allow_once' },
          { optionId: 'allow_always', name: 'Allow Always', kind: 'allow_always' },
          { optionId: 'reject_once', name: 'Reject Once', kind: 'reject_once' },
          { optionId: 'reject_always', name: 'Reject Always', kind: 'reject_always' },
        ],
      },
    ]);
    assert.deepEqual(first.fileWrites, [{ sessionId, path: target, content: TOOL_ARGS.content }]);
    assert.equal(await readFile(target, 'utf8'), TOOL_ARGS.content);

    // Wire order inside the turn: announced, permitted, written, reported.
    const position = (pred) => turn.between.findIndex((e) => e.from === 'agent' && pred(e.message));
    const announced = position((m) => m.params?.update?.sessionUpdate === 'tool_call');
    const asked = position((m) => m.method === 'session/request_permission');
    const written = position((m) => m.method === 'fs/write_text_file');
    const reported = position((m) => m.params?.update?.sessionUpdate === 'tool_call_update');
    assert.ok(announced >= 0 && announced < asked && asked < written && written < reported,
      `order: tool_call ${announced}, permission ${asked}, write ${written}, update ${reported}`);

    // The model got the tool's result back on the second request of the turn.
    const turnRequests = provider.requests.slice(requestsBefore);
    assert.equal(turnRequests.length, 2);
    const toolMessage = turnRequests[1].body.messages.at(-1);
    assert.equal(toolMessage.role, 'tool');
    assert.equal(toolMessage.tool_call_id, 'call_w1');
    assert.equal(toolMessage.content, `Successfully wrote to ${target}`);
  });

  it('session/cancel during a streaming reply ends the turn as cancelled', async () => {
    const seen = first.updates.length;
    const pending = within(
      first.agent.request(methods.agent.session.prompt, { sessionId, prompt: [text(HANG)] }),
      STEP_MS,
      'the cancelled prompt',
    );
    pending.catch(() => {}); // awaited below; keeps an early failure from going unhandled
    await waitFor(
      () => first.updates.slice(seen).some((p) => p.update.content?.text === 'Working'),
      STEP_MS,
      'the first chunk of the hanging reply',
      first.connection.signal,
    );
    await first.agent.notify(methods.agent.session.cancel, { sessionId });
    assert.deepEqual(await pending, { stopReason: 'cancelled' });
    // The abandoned reply's HTTP request is dropped, not left hanging.
    await within(provider.requests.at(-1).closed, STEP_MS, 'the provider request to close');
  });

  it('session/list shows the stored conversation, and its cwd filter applies', async () => {
    const { result } = await exchange(first, methods.agent.session.list, {});
    assert.deepEqual(Object.keys(result), ['sessions']);
    assert.equal(result.sessions.length, 1);
    const [entry] = result.sessions;
    assert.deepEqual(Object.keys(entry).sort(), ['cwd', 'sessionId', 'title', 'updatedAt']);
    assert.equal(entry.sessionId, sessionId);
    assert.equal(entry.cwd, workDir);
    assert.equal(entry.title, GREET);
    assert.match(entry.updatedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/);

    const filtered = await exchange(first, methods.agent.session.list, { cwd: workDir });
    assert.deepEqual(filtered.result.sessions.map((s) => s.sessionId), [sessionId]);
    const elsewhere = await exchange(first, methods.agent.session.list, { cwd: otherDir });
    assert.deepEqual(elsewhere.result, { sessions: [] });
  });

  it('session/load replays the conversation before it answers', async () => {
    const load = await exchange(first, methods.agent.session.load, { sessionId, cwd: workDir, mcpServers: [] });
    assert.deepEqual(load.result, { modes: modesState('code'), configOptions: configOptions('mock-model', 'default') });
    const target = path.join(workDir, 'out.txt');
    assert.ok(load.updates.every((p) => p.sessionId === sessionId && Object.keys(p).length === 2));
    assert.deepEqual(
      load.updates.map((p) => p.update),
      [
        { sessionUpdate: 'user_message_chunk', content: text(GREET) },
        { sessionUpdate: 'agent_message_chunk', content: thinking('Thinking it over.') },
        { sessionUpdate: 'agent_message_chunk', content: text('Hello, world.') },
        { sessionUpdate: 'user_message_chunk', content: text(WRITE) },
        {
          sessionUpdate: 'tool_call',
          toolCallId: 'call_w1',
          title: 'write_file',
          kind: 'edit',
          status: 'in_progress',
          rawInput: TOOL_ARGS,
        },
        {
          sessionUpdate: 'tool_call_update',
          toolCallId: 'call_w1',
          status: 'completed',
          rawOutput: `Successfully wrote to ${target}`,
        },
        { sessionUpdate: 'agent_message_chunk', content: text('Wrote it.') },
        // The cancelled turn kept its prompt and nothing of its reply.
        { sessionUpdate: 'user_message_chunk', content: text(HANG) },
      ],
    );
  });

  it('set_mode and set_config_option change what the next turn sends the model', async () => {
    const mode = await exchange(first, methods.agent.session.setMode, { sessionId, modeId: 'architect' });
    assert.deepEqual(mode.answer.result, {});

    const model = await exchange(first, methods.agent.session.setConfigOption, {
      sessionId,
      configId: 'model',
      value: 'mock-2',
    });
    assert.deepEqual(model.result, { configOptions: configOptions('mock-2', 'default') });

    const effort = await exchange(first, methods.agent.session.setConfigOption, {
      sessionId,
      configId: 'effort',
      value: 'high',
    });
    assert.deepEqual(effort.result, { configOptions: configOptions('mock-2', 'high') });

    const turn = await exchange(first, methods.agent.session.prompt, { sessionId, prompt: [text(PLAN)] });
    assert.deepEqual(turn.result, { stopReason: 'end_turn' });
    const body = provider.requests.at(-1).body;
    assert.equal(body.model, 'mock-2');
    assert.equal(body.reasoning_effort, 'high');
    const tools = offeredTools(body);
    assert.ok(tools.includes('read_file'), `architect tools: ${tools.join(', ')}`);
    for (const writer of ['write_file', 'edit_file', 'delegate_task', 'execute_command']) {
      assert.ok(!tools.includes(writer), `architect mode offers ${writer}`);
    }
  });

  it('a new agent process restores the session with the settings its last turn stored', async () => {
    second = connectAgent(agentOptions);
    await exchange(second, methods.agent.initialize, initializeParams);
    const load = await exchange(second, methods.agent.session.load, { sessionId, cwd: workDir, mcpServers: [] });
    assert.deepEqual(load.result, { modes: modesState('architect'), configOptions: configOptions('mock-2', 'high') });
    assert.deepEqual(
      load.updates.slice(8).map((p) => p.update),
      [
        { sessionUpdate: 'user_message_chunk', content: text(PLAN) },
        { sessionUpdate: 'agent_message_chunk', content: text('Nothing yet.') },
      ],
    );

    const turn = await exchange(second, methods.agent.session.prompt, { sessionId, prompt: [text(PLAN)] });
    assert.deepEqual(turn.result, { stopReason: 'end_turn' });
    const body = provider.requests.at(-1).body;
    assert.equal(body.model, 'mock-2');
    assert.equal(body.reasoning_effort, 'high');
    assert.ok(!offeredTools(body).includes('write_file'), 'the restored session is not in architect mode');
  });

  it('failures come back as JSON-RPC errors with their codes and data', async () => {
    const cases = [
      {
        method: methods.agent.session.setMode,
        params: { sessionId, modeId: 'Architect' },
        code: -32602,
        message: 'Invalid params',
        data: 'Invalid argument: unknown session mode: Architect',
      },
      {
        method: methods.agent.session.setConfigOption,
        params: { sessionId, configId: 'temperature', value: 'hot' },
        code: -32602,
        message: 'Invalid params',
        data: "unknown session config option 'temperature'",
      },
      {
        method: methods.agent.session.setMode,
        params: { sessionId: '00000000-0000-4000-8000-000000000000', modeId: 'code' },
        code: -32002,
        message: 'Resource not found',
        data: 'session not found: 00000000-0000-4000-8000-000000000000',
      },
      { method: 'session/frobnicate', params: {}, code: -32601, message: 'Method not found', data: undefined },
    ];
    for (const c of cases) {
      const err = await within(
        first.agent.request(c.method, c.params).then(
          (result) => ({ unexpected: result }),
          (e) => e,
        ),
        STEP_MS,
        c.method,
      );
      assert.equal(err.unexpected, undefined, `${c.method} succeeded: ${JSON.stringify(err.unexpected)}`);
      assert.equal(err.code, c.code, `${c.method} ${JSON.stringify(c.params)}`);
      assert.equal(err.message, c.message);
      if ('data' in c) assert.deepEqual(err.data, c.data);
    }
  });

  it('every message the agent wrote validates against the ACP schema', () => {
    for (const [name, peer] of [['first', first], ['second', second]]) {
      assert.ok(peer, `the ${name} agent never started`);
      assert.ok(peer.wire.log.some((e) => e.from === 'agent'), `the ${name} agent wrote nothing`);
      assert.equal(
        peer.wire.problems.length,
        0,
        `messages of the ${name} agent that do not validate:\n${peer.wire.report()}`,
      );
    }
  });
});
