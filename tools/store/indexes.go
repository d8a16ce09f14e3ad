package main

// Indexes the PostgreSQL backend's queries can use.
//
// FerretDB 1.24 keeps each collection in a table with one jsonb column, _jsonb, and
// makes an index the client asks for as a B-tree over the key's expression, such as
// ((_jsonb -> 'team_id')). Its queries, though, test a scalar equality as
// containment, _jsonb -> $1 @> $2, with the key bound as a parameter: no B-tree can
// serve @>, so every query reads the whole table. Two things make them indexed:
//
//   - For each of FerretDB's indexes a companion GIN index (jsonb_path_ops) over the
//     same expressions, which serves @> on any of its keys. PostgreSQL itself makes
//     it, by an event trigger on CREATE INDEX, so the indexes come from the client's
//     own list (createIndexes) and nobody else needs to know how FerretDB lays out
//     its tables; indexes that exist already get theirs when the store starts.
//     fastupdate is off: a GIN index with a pending list scans that list on every
//     search, which after many inserts costs more than the lookup.
//   - plan_cache_mode=force_custom_plan for the store's sessions. FerretDB's driver
//     prepares each statement once and runs it again and again, and PostgreSQL moves
//     a prepared statement to a generic plan after five runs; in a generic plan the
//     key is still $1, so _jsonb -> $1 matches no index expression. A custom plan is
//     made with the values, the key included, and finds the index.
//
// Dropping one of FerretDB's indexes drops its companion; dropping a table drops
// both.

import (
	"context"

	"github.com/jackc/pgx/v5"
)

const indexSQL = `
SELECT pg_advisory_xact_lock(8235029117);

CREATE OR REPLACE FUNCTION public.store_companion_name(index_name text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN index_name LIKE '%\_idx' THEN left(index_name, length(index_name) - 4)
              ELSE left(index_name, 59) END || '_gin'
$$;

-- Makes the companion of a B-tree index whose every column is an expression over
-- _jsonb; any other index is left alone. A failure is a warning: the index asked
-- for stays.
CREATE OR REPLACE FUNCTION public.store_add_companion(idx oid) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  ix record;
  cols text;
  n int;
BEGIN
  SELECT c.relname AS name, s.nspname AS schema, t.relname AS tbl, a.amname AS am,
         i.indnatts AS natts, i.indkey::int2[] AS keys
    INTO ix
    FROM pg_index i
    JOIN pg_class c ON c.oid = i.indexrelid
    JOIN pg_class t ON t.oid = i.indrelid
    JOIN pg_namespace s ON s.oid = c.relnamespace
    JOIN pg_am a ON a.oid = c.relam
   WHERE i.indexrelid = idx;
  IF NOT FOUND OR ix.am <> 'btree' OR ix.tbl LIKE '\_ferretdb\_%' THEN
    RETURN;
  END IF;
  SELECT string_agg(pg_get_indexdef(idx, k, true) || ' jsonb_path_ops', ', ' ORDER BY k), count(*)
    INTO cols, n
    FROM generate_series(1, ix.natts) AS k
   WHERE ix.keys[k - 1] = 0 AND pg_get_indexdef(idx, k, true) LIKE '(\_jsonb %';
  IF n <> ix.natts THEN
    RETURN;
  END IF;
  BEGIN
    EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I.%I USING gin (%s) WITH (fastupdate = off)',
                   public.store_companion_name(ix.name), ix.schema, ix.tbl, cols);
  EXCEPTION WHEN OTHERS THEN
    RAISE WARNING 'no companion index for %.%: %', ix.schema, ix.name, SQLERRM;
  END;
END
$$;

CREATE OR REPLACE FUNCTION public.store_index_created() RETURNS event_trigger
LANGUAGE plpgsql AS $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT objid FROM pg_event_trigger_ddl_commands()
            WHERE command_tag = 'CREATE INDEX' AND object_type = 'index' LOOP
    PERFORM public.store_add_companion(r.objid);
  END LOOP;
END
$$;

CREATE OR REPLACE FUNCTION public.store_index_dropped() RETURNS event_trigger
LANGUAGE plpgsql AS $$
DECLARE
  r record;
BEGIN
  FOR r IN SELECT schema_name, object_name FROM pg_event_trigger_dropped_objects()
            WHERE object_type = 'index' AND object_name NOT LIKE '%\_gin' LOOP
    EXECUTE format('DROP INDEX IF EXISTS %I.%I', r.schema_name,
                   public.store_companion_name(r.object_name));
  END LOOP;
END
$$;

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_event_trigger WHERE evtname = 'store_index_created') THEN
    CREATE EVENT TRIGGER store_index_created ON ddl_command_end WHEN TAG IN ('CREATE INDEX')
      EXECUTE FUNCTION public.store_index_created();
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_event_trigger WHERE evtname = 'store_index_dropped') THEN
    CREATE EVENT TRIGGER store_index_dropped ON sql_drop WHEN TAG IN ('DROP INDEX')
      EXECUTE FUNCTION public.store_index_dropped();
  END IF;
END
$$;

-- The indexes made before the trigger existed.
SELECT public.store_add_companion(i.indexrelid)
  FROM pg_index i
  JOIN pg_class c ON c.oid = i.indexrelid
  JOIN pg_namespace s ON s.oid = c.relnamespace
 WHERE s.nspname NOT LIKE 'pg\_%' AND s.nspname <> 'information_schema';
`

// prepareIndexes installs the companion indexes' trigger in the store's database
// and makes the companions of the indexes that exist. It needs a superuser (event
// triggers do), which the private cluster's connection is.
func prepareIndexes(ctx context.Context, connString string) error {
	conn, err := pgx.Connect(ctx, connString)
	if err != nil {
		return err
	}
	defer conn.Close(context.Background())
	// The simple protocol runs the whole script as one transaction.
	_, err = conn.PgConn().Exec(ctx, indexSQL).ReadAll()
	return err
}
