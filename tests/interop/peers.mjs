// Drives the pinned npm peers (tools/peers) for the columnar interop tests and prints JSON on
// stdout. Values are normalised so that they compare with parquet_interop_tool's dumps:
// integers as decimal strings, binary as lower-case hex, dates as days, timestamps as
// microseconds.
//
//   node peers.mjs duckdb-read FILE        node peers.mjs duckdb-write FILE zstd|uncompressed
//   node peers.mjs hyparquet-read FILE     node peers.mjs hyparquet-write FILE zstd|uncompressed
//   node peers.mjs arrow-read FILE         node peers.mjs arrow-write FILE
//   node peers.mjs duckdb-ids-equal FILE COLUMN VALUE   the node ids (hex) of the rows whose
//                                          text COLUMN equals VALUE, found through DuckDB's own
//                                          row-group pruning by the footer's statistics
import { createRequire } from 'node:module'
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'

const peers = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../tools/peers/node_modules')
const require = createRequire(path.join(peers, 'x.js'))
const load = (name) => import(require.resolve(name))

const hex = (u8) => Buffer.from(u8.buffer, u8.byteOffset, u8.byteLength).toString('hex')
const zstd = {
  compress: (input) => new Uint8Array(execFileSync('zstd', ['-q', '-c', '-3'], { input })),
  decompress: (input) => new Uint8Array(execFileSync('zstd', ['-q', '-d', '-c'], { input })),
}

function plain(v) {
  if (v === null || v === undefined) return null
  if (typeof v === 'bigint') return v.toString()
  if (v instanceof Uint8Array) return hex(v)
  if (Array.isArray(v) || ArrayBuffer.isView(v)) return Array.from(v, plain)
  if (typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, x]) => [k, plain(x)]))
  return v
}

// A DuckDB SQL expression that normalises a value of DuckDB type `type`.
function normalise(expr, type) {
  if (type.endsWith('[]')) return `list_transform(${expr}, x -> ${normalise('x', type.slice(0, -2))})`
  const fixed = type.match(/^(.*)\[\d+\]$/)
  if (fixed) return `list_transform(${expr}::${fixed[1]}[], x -> ${normalise('x', fixed[1])})`
  switch (type) {
    case 'BLOB': return `lower(hex(${expr}))`
    case 'UUID': return `replace(${expr}::VARCHAR, '-', '')`
    case 'DATE': return `(${expr} - DATE '1970-01-01')::VARCHAR`
    case 'TIMESTAMP WITH TIME ZONE':
    case 'TIMESTAMP': return `epoch_us(${expr})::VARCHAR`
    case 'FLOAT':
    case 'DOUBLE': return `${expr}::DOUBLE`
    case 'BOOLEAN':
    case 'VARCHAR': return expr
    default: return `${expr}::VARCHAR`
  }
}

async function duckdb() {
  const { DuckDBInstance } = await load('@duckdb/node-api')
  const instance = await DuckDBInstance.create(':memory:')
  return instance.connect()
}

async function all(con, sql) {
  const reader = await con.runAndReadAll(sql)
  return reader.getRowObjectsJson()
}

const quote = (s) => `'${s.replaceAll("'", "''")}'`

const commands = {
  async 'duckdb-read'(file) {
    const con = await duckdb()
    const src = `read_parquet(${quote(file)})`
    const schema = await all(con, `DESCRIBE SELECT * FROM ${src}`)
    const cols = schema.map((c) => normalise(`"${c.column_name}"`, c.column_type))
    const rows = (await con.runAndReadAll(`SELECT ${cols.join(', ')} FROM ${src}`)).getRowsJson()
    const metadata = await all(con, `SELECT row_group_id, row_group_num_rows, path_in_schema, type,
        stats_min_value, stats_max_value, stats_null_count, compression, encodings
        FROM parquet_metadata(${quote(file)}) ORDER BY row_group_id, column_id`)
    const pschema = await all(con, `SELECT name, type, converted_type, logical_type, repetition_type
        FROM parquet_schema(${quote(file)})`)
    return { schema: schema.map((c) => ({ name: c.column_name, type: c.column_type })), rows, metadata, pschema }
  },

  async 'duckdb-ids-equal'(file, column, value) {
    const con = await duckdb()
    const rows = await all(con, `SELECT lower(hex(node_id)) AS id FROM read_parquet(${quote(file)})
        WHERE "${column}" = ${quote(value)} ORDER BY node_id`)
    return rows.map((r) => r.id)
  },

  async 'duckdb-write'(file, codec) {
    const con = await duckdb()
    await con.run(`COPY (SELECT
        ('\\x01'::BLOB || unhex(printf('%030x', i))) AS node_id,
        i % 11 = 5 AS tombstone,
        (1000 + i * 3)::UBIGINT AS lsn,
        CASE WHEN i % 9 = 4 THEN []::UINTEGER[] ELSE [(i % 5)::UINTEGER, NULL, 4000000000::UINTEGER] END AS labels,
        CASE WHEN i % 6 = 3 THEN NULL ELSE i % 2 = 0 END AS b,
        CASE WHEN i % 6 = 3 THEN NULL ELSE (i * 7919 % 100000 - 50000)::INTEGER END AS i32,
        CASE WHEN i % 6 = 3 THEN NULL ELSE i * -1000003 END AS i64,
        CASE WHEN i % 6 = 3 THEN NULL ELSE (i * 0.25 - 3.5)::FLOAT END AS f32,
        CASE WHEN i % 6 = 3 THEN NULL ELSE i / 3.0 END AS f64,
        CASE WHEN i % 6 = 3 THEN NULL ELSE 'name-' || (i % 50) END AS s,
        CASE WHEN i % 6 = 3 THEN NULL ELSE repeat(chr((65 + (i % 26))::INTEGER), (i % 5)::INTEGER)::BLOB END AS bin,
        CASE WHEN i % 6 = 3 THEN NULL ELSE DATE '2019-04-14' + (i % 400)::INTEGER END AS d,
        CASE WHEN i % 6 = 3 THEN NULL ELSE make_timestamptz(1600000000000000 + i * 1000001) END AS ts,
        CASE WHEN i % 6 = 3 THEN NULL ELSE [i * 0.5, i * 0.5 + 0.5, i * 0.5 + 1]::FLOAT[] END AS vec,
        i % 3 AS __schema_version
      FROM range(3000) t(i)) TO ${quote(file)}
      (FORMAT parquet, COMPRESSION ${codec}, ROW_GROUP_SIZE 1024)`)
    return {}
  },

  // A node table in the flush's layout, written by DuckDB: ids as UUIDs (16-byte fixed-length
  // byte arrays), ascending.
  async 'duckdb-write-node-table'(file) {
    const con = await duckdb()
    await con.run(`COPY (SELECT
        ('00000000-0000-4000-8000-' || printf('%012x', i * 977))::UUID AS node_id,
        i % 13 = 4 AS tombstone,
        (50 + i)::UBIGINT AS lsn,
        CASE WHEN i % 13 = 4 THEN []::UINTEGER[] ELSE [(i % 4)::UINTEGER, 9::UINTEGER] END AS __labels,
        CASE WHEN i % 13 = 4 OR i % 5 = 0 THEN NULL
             ELSE '{"name":"d' || i || '","n":' || (i * 3) || '}' END AS __overflow_json,
        CASE WHEN i % 13 = 4 THEN 0 ELSE (i % 3) END::UBIGINT AS __schema_version
      FROM range(500) t(i) ORDER BY node_id) TO ${quote(file)} (FORMAT parquet, COMPRESSION zstd)`)
    return {}
  },

  async 'hyparquet-read'(file) {
    const { parquetMetadata, parquetReadObjects } = await load('hyparquet')
    const buf = fs.readFileSync(file)
    const arrayBuffer = buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength)
    const parsers = {
      timestampFromMilliseconds: (v) => v.toString(),
      timestampFromMicroseconds: (v) => v.toString(),
      timestampFromNanoseconds: (v) => v.toString(),
      dateFromDays: (v) => String(v),
      stringFromBytes: (b) => b && new TextDecoder().decode(b),
    }
    const compressors = { ZSTD: (input) => zstd.decompress(input) }
    const rows = await parquetReadObjects({ file: arrayBuffer, parsers, compressors, utf8: false, rowFormat: 'array' })
    const md = parquetMetadata(arrayBuffer)
    const row_groups = md.row_groups.map((g) => ({
      num_rows: Number(g.num_rows),
      columns: g.columns.map((c) => ({
        path: c.meta_data.path_in_schema.join('.'),
        null_count: c.meta_data.statistics?.null_count === undefined ? null : Number(c.meta_data.statistics.null_count),
        min: plain(c.meta_data.statistics?.min_value ?? null),
        max: plain(c.meta_data.statistics?.max_value ?? null),
      })),
    }))
    return { rows: rows.map((r) => (Array.isArray(r) ? r : Object.values(r)).map(plain)), row_groups }
  },

  async 'hyparquet-write'(file, codec) {
    const { parquetWriteBuffer } = await load('hyparquet-writer')
    const n = 3000
    const col = (f) => Array.from({ length: n }, (_, i) => f(i))
    const nul = (i, v) => (i % 6 === 3 ? null : v)
    const columnData = [
      { name: 'id', data: col((i) => { const b = new Uint8Array(16); b[0] = 1; new DataView(b.buffer).setBigUint64(8, BigInt(i)); return b }), type: 'BYTE_ARRAY', nullable: false },
      { name: 'flag', data: col((i) => i % 11 === 5), type: 'BOOLEAN', nullable: false },
      { name: 'i32', data: col((i) => nul(i, (i * 7919) % 100000 - 50000)), type: 'INT32' },
      { name: 'i64', data: col((i) => nul(i, BigInt(i) * -1000003n)), type: 'INT64' },
      { name: 'f32', data: col((i) => nul(i, i * 0.25 - 3.5)), type: 'FLOAT' },
      { name: 'f64', data: col((i) => nul(i, i / 3)), type: 'DOUBLE' },
      { name: 's', data: col((i) => nul(i, `name-${i % 50}`)), type: 'STRING' },
      { name: 'ts', data: col((i) => nul(i, new Date(1600000000000 + i * 1001))), type: 'TIMESTAMP' },
    ]
    const compressors = { ZSTD: (input) => zstd.compress(input) }
    const out = parquetWriteBuffer({ columnData, codec: codec === 'zstd' ? 'ZSTD' : 'UNCOMPRESSED', compressors, rowGroupSize: 1000, statisticsTruncateLength: Infinity })
    fs.writeFileSync(file, new Uint8Array(out))
    return {}
  },

  async 'arrow-read'(file) {
    const arrow = await load('apache-arrow')
    const table = arrow.tableFromIPC(fs.readFileSync(file))
    const schema = table.schema.fields.map((f) => ({ name: f.name, type: String(f.type), nullable: f.nullable }))
    const rows = []
    for (const batch of table.batches) {
      for (let i = 0; i < batch.numRows; ++i) rows.push(batch.schema.fields.map((f, c) => plain(batch.getChildAt(c).get(i))))
    }
    return { schema, batches: table.batches.map((b) => b.numRows), rows }
  },

  async 'arrow-write'(file) {
    const arrow = await load('apache-arrow')
    const values = Array.from({ length: 2500 }, (_, i) => (i % 7 === 3 ? null : `row ${i} \u00fc ${'x'.repeat(i % 9)}`))
    const vector = arrow.vectorFromArray(values, new arrow.Utf8())
    const table = new arrow.Table({ text: vector })
    const batches = []
    for (let i = 0; i < values.length; i += 1000) batches.push(...table.slice(i, i + 1000).batches)
    const out = arrow.tableToIPC(new arrow.Table(batches), 'stream')
    fs.writeFileSync(file, out)
    return { rows: values.map((v) => [v]) }
  },
}

const [cmd, ...args] = process.argv.slice(2)
if (!commands[cmd]) {
  console.error(`unknown command ${cmd}`)
  process.exit(2)
}
const result = await commands[cmd](...args)
process.stdout.write(JSON.stringify(result) + '\n')
