// The rows of bench/parquet_node_table.cpp through DuckDB (@duckdb/node-api of tools/peers):
// COPY of an in-memory table to Parquet (ZSTD level 6, row groups of 131072) and a full read
// back into a DuckDB table. Prints the best of five runs of each.
//   node bench/parquet_node_table_duckdb.mjs
import { createRequire } from 'node:module'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'

const here = path.dirname(new URL(import.meta.url).pathname)
const require = createRequire(path.join(here, '../tools/peers/node_modules/x.js'))
const { DuckDBInstance } = await import(require.resolve('@duckdb/node-api'))

const con = await (await DuckDBInstance.create(':memory:', { threads: '1' })).connect()
await con.run(`CREATE TABLE nodes AS SELECT
    ('\\x01\\x93'::BLOB || unhex(printf('%028x', i))) AS node_id,
    i % 50 = 7 AS tombstone,
    (i + 1)::UBIGINT AS lsn,
    CASE WHEN i % 50 = 7 THEN []::UINTEGER[]
         ELSE list_transform(range(1 + i % 3), k -> ((i + k) % 8)::UINTEGER) END AS __labels,
    CASE WHEN i % 50 = 7 THEN NULL
         ELSE '{"age":{"I64":' || (i % 90) || '},"name":{"Str":"node-' || i || '"}}' END AS __overflow_json,
    CASE WHEN i % 50 = 7 THEN 0 ELSE 1 END::UBIGINT AS __schema_version
  FROM range(1000000) t(i)`)
const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'nodebench-')), 'nodes.parquet')

async function best(label, fn) {
  let min = Infinity
  for (let i = 0; i < 5; ++i) {
    const t0 = performance.now()
    await fn()
    min = Math.min(min, performance.now() - t0)
  }
  console.log(`${label}: ${min.toFixed(1)} ms`)
}

await best('duckdb write 1000000 rows', () =>
  con.run(`COPY nodes TO '${file}' (FORMAT parquet, COMPRESSION zstd, COMPRESSION_LEVEL 6, ROW_GROUP_SIZE 131072)`))
console.log(`duckdb file bytes: ${fs.statSync(file).size}`)
await best('duckdb read 1000000 rows', async () => {
  await con.run('DROP TABLE IF EXISTS back')
  await con.run(`CREATE TABLE back AS SELECT * FROM read_parquet('${file}')`)
})
fs.rmSync(path.dirname(file), { recursive: true })
