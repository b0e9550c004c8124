// Drives `tavik-engine mcp` (or `mcp-proxy`) with an official MCP SDK
// client over standard streams and prints one JSON summary of what it saw on
// standard output.
//
//   node sdk_stdio_client.mjs --sdk v1|v2 --engine PATH [--mode mcp|mcp-proxy] [--era modern]
//        [--call NAME --call-args JSON] [--cancel NAME --cancel-args JSON]
//        [--calls JSON]
//
// The call is made and its result kept; --calls makes each call of a list
// of {"name", "arguments"} in order and keeps each result, or the error the
// client raised, in "calls"; the cancelled call is given up
// once it has gone out (its arguments must hold "cancel": true).
//
// The SDK packages are found under $TAVIK_PEERS_MODULES (a node_modules
// folder). The engine inherits this process's environment.
import { load } from './peers.mjs';

function arg(name) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : undefined;
}

const sdk = arg('--sdk');
const engine = arg('--engine');
const mode = arg('--mode') ?? 'mcp';
const era = arg('--era') ?? 'legacy';
let Client, StdioClientTransport;
if (sdk === 'v1') {
  ({ Client } = await load('@modelcontextprotocol/sdk/client/index.js'));
  ({ StdioClientTransport } = await load('@modelcontextprotocol/sdk/client/stdio.js'));
} else {
  ({ Client } = await load('@modelcontextprotocol/client'));
  ({ StdioClientTransport } = await load('@modelcontextprotocol/client/stdio'));
}

const summary = { sdk };
const seen = [];  // every message the server sent
const sent = [];  // every message the client sent
const options = { capabilities: {} };
if (era === 'modern') options.versionNegotiation = { mode: { pin: '2026-07-28' } };
const client = new Client({ name: 'tavik-stdio-test', version: '1.0.0' }, options);
const transport = new StdioClientTransport({ command: engine, args: [mode], env: { ...process.env }, stderr: 'pipe' });
let stderr = '';
const opened = transport.start.bind(transport);
transport.start = async () => {
  await opened();
  transport.stderr?.on('data', (d) => (stderr += d));
  const send = transport.send.bind(transport);
  transport.send = async (m, options) => {
    sent.push(m);
    await send(m, options);
    if (m.method === 'tools/call' && m.params?.arguments?.cancel) afterCancellableSent();
  };
  const onmessage = transport.onmessage;
  transport.onmessage = (m, extra) => {
    seen.push(m);
    onmessage?.(m, extra);
  };
};
let exited = null;
let afterCancellableSent = () => {};
const call = (params, options) =>
  sdk === 'v1' ? client.callTool(params, undefined, options) : client.callTool(params, options);

try {
  await client.connect(transport, { timeout: 10000 });
  summary.server = client.getServerVersion();
  summary.capabilities = client.getServerCapabilities();
  summary.instructions = client.getInstructions();

  summary.tools = (await client.listTools(undefined, { timeout: 10000 })).tools.map((t) => t.name);

  if (arg('--call')) {
    summary.called = await call({ name: arg('--call'), arguments: JSON.parse(arg('--call-args') ?? '{}') }, { timeout: 10000 });
  }

  if (arg('--calls')) {
    summary.calls = [];
    for (const c of JSON.parse(arg('--calls'))) {
      try {
        summary.calls.push({ name: c.name, result: await call(c, { timeout: 120000 }) });
      } catch (e) {
        summary.calls.push({ name: c.name, code: e.code, message: e.message });
      }
    }
  }

  try {
    const result = await call({ name: 'no_such_tool', arguments: {} }, { timeout: 10000 });
    summary.unknownTool = { result };
  } catch (e) {
    summary.unknownTool = { code: e.code, message: e.message };
  }

  // A call the client gives up on once it has gone out, before any answer
  // is read: the SDK tells the server it is cancelled.
  const abort = new AbortController();
  afterCancellableSent = () => abort.abort('the test stops waiting');
  const cancelled = call(
    { name: arg('--cancel') ?? 'no_such_tool', arguments: JSON.parse(arg('--cancel-args') ?? '{"cancel":true}') },
    { signal: abort.signal, timeout: 10000 },
  );
  try {
    await cancelled;
    summary.cancelled = 'answered';
  } catch (e) {
    summary.cancelled = `rejected: ${e.message}`;
  }

  // The server is still there after it.
  await client.listTools(undefined, { timeout: 10000 });
  summary.pingAfterCancel = true;

  const child = transport._process;
  const gone = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  await client.close();
  exited = await Promise.race([gone, new Promise((r) => setTimeout(() => r('still running'), 10000))]);
} catch (e) {
  summary.error = e.stack || e.message;
}
summary.exit = exited;
summary.sent = sent;
summary.messages = seen;
summary.stderr = stderr;
// Ends once the summary is written: a pipe takes a large one in several
// writes, which an immediate exit would cut short.
process.stdout.write(JSON.stringify(summary) + '\n', () => process.exit(0));
