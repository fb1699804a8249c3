// The peer side of the social-network benchmark: Kùzu, embedded through its Node.js package
// (pinned in tools/bench-peers). A long-lived process: loads the generator's CSV files with COPY
// FROM once, then answers run requests as JSON lines on stdin and stdout, in the protocol that
// bench/social/velkor_side.py describes (ready, load and open seconds; per request the seconds of
// one run and, when asked, its rows; on quit the peak resident memory of this process in KiB).
//
// With DB_DIR the database lives there and is kept: a directory that already holds one is opened
// as it is, without loading (load seconds 0), so that a query can run first on a fresh open.
//
// usage: node kuzu_side.mjs DATA_DIR WORKLOAD_JSON [DB_DIR]
import { createRequire } from "node:module";
import { existsSync, readFileSync, mkdtempSync, rmSync } from "node:fs";
import { join, dirname } from "node:path";
import { tmpdir } from "node:os";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(join(here, "..", "..", "tools", "bench-peers", "package.json"));
const kuzu = require("kuzu");

const [dataDir, workloadPath, keptDir] = process.argv.slice(2);
const workload = JSON.parse(readFileSync(workloadPath, "utf8"));

const SCHEMA = [
  "CREATE NODE TABLE Person(num INT64, firstName STRING, lastName STRING, gender STRING, birthday DATE, creationDate TIMESTAMP, city STRING, PRIMARY KEY(num))",
  "CREATE NODE TABLE Forum(num INT64, title STRING, creationDate TIMESTAMP, PRIMARY KEY(num))",
  "CREATE NODE TABLE Post(num INT64, content STRING, length INT64, creationDate TIMESTAMP, language STRING, PRIMARY KEY(num))",
  "CREATE NODE TABLE Comment(num INT64, content STRING, length INT64, creationDate TIMESTAMP, PRIMARY KEY(num))",
  "CREATE NODE TABLE Tag(num INT64, name STRING, PRIMARY KEY(num))",
  "CREATE REL TABLE KNOWS(FROM Person TO Person, creationDate TIMESTAMP)",
  "CREATE REL TABLE HAS_MEMBER(FROM Forum TO Person, joinDate TIMESTAMP)",
  "CREATE REL TABLE HAS_CREATOR(FROM Post TO Person, FROM Comment TO Person)",
  "CREATE REL TABLE CONTAINER_OF(FROM Forum TO Post)",
  "CREATE REL TABLE HAS_TAG(FROM Post TO Tag)",
  "CREATE REL TABLE REPLY_OF(FROM Comment TO Post, FROM Comment TO Comment)",
];

// JSON has no 64-bit integers or dates: integers become numbers, dates ISO texts.
function plain(v) {
  if (typeof v === "bigint") return Number(v);
  if (v instanceof Date) return v.toISOString();
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v === "object") return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]));
  return v;
}

async function run(conn, text, params) {
  if (Object.keys(params).length === 0) return (await conn.query(text)).getAll();
  const stmt = await conn.prepare(text);
  if (!stmt.isSuccess()) throw new Error(stmt.getErrorMessage());
  return (await conn.execute(stmt, params)).getAll();
}

async function loadAll(conn) {
  for (const ddl of SCHEMA) await conn.query(ddl);
  for (const [file, label] of workload.nodes) {
    await conn.query(`COPY ${label} FROM '${join(dataDir, file + ".csv")}' (header=true)`);
  }
  for (const [file, type, from, to] of workload.edges) {
    await conn.query(`COPY ${type} FROM '${join(dataDir, file + ".csv")}' (from='${from}', to='${to}', header=true)`);
  }
}

const dbDir = keptDir ?? mkdtempSync(join(tmpdir(), "kuzu-bench-"));
const loaded = existsSync(join(dbDir, "db"));
try {
  // The package opens a database and a connection lazily, inside their first query, unless asked
  // to at once, and even then the database's first query still sets things up. The open is timed
  // here, as velkor's side times its own, up to the answer of a trivial query on a connection of
  // its own; the queries then run on a connection that has not run any.
  const t0 = process.hrtime.bigint();
  const db = new kuzu.Database(join(dbDir, "db"));
  await db.init();
  const probe = new kuzu.Connection(db);
  await (await probe.query("RETURN 1")).getAll();
  await probe.close();
  const conn = new kuzu.Connection(db);
  await conn.init();
  const t1 = process.hrtime.bigint();
  if (!loaded) await loadAll(conn);
  const load = loaded ? 0 : Number(process.hrtime.bigint() - t1) / 1e9;

  const send = (obj) => process.stdout.write(JSON.stringify(obj) + "\n");
  send({ ready: true, load_seconds: load, open_seconds: Number(t1 - t0) / 1e9 });
  for await (const line of createInterface({ input: process.stdin })) {
    const request = JSON.parse(line);
    if (request.quit) break;
    const q = workload.queries[request.run];
    const s = process.hrtime.bigint();
    let got = null;
    let error = null;
    try {
      got = await run(conn, q.text, q.params);
    } catch (e) {
      error = String(e?.message ?? e);
    }
    const seconds = Number(process.hrtime.bigint() - s) / 1e9;
    const rows = request.rows && got ? got.map((r) => Object.values(plain(r))) : null;
    send({ seconds, rows, error });
  }
  send({ maxrss_kib: process.resourceUsage().maxRSS });
} finally {
  if (!keptDir) rmSync(dbDir, { recursive: true, force: true });
}
process.exit(0);  // the database may keep handles open; every answer has been written
