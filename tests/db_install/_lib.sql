-- Assertion helpers, created in the throwaway copy each test runs on.
SET client_min_messages = warning;
CREATE SCHEMA chk;

CREATE FUNCTION chk.ok(cond boolean, what text) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    IF cond IS NOT TRUE THEN
        RAISE EXCEPTION 'check failed: %', what;
    END IF;
END
$$;

CREATE FUNCTION chk.eq(actual anyelement, expected anyelement, what text) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    IF actual IS DISTINCT FROM expected THEN
        RAISE EXCEPTION 'check failed: %: got %, expected %', what, actual, expected;
    END IF;
END
$$;

-- Columns of a table made from a result: "a, b" checks names in order,
-- "a integer, b text" checks the types too.
CREATE FUNCTION chk.cols(rel regclass, expected text) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
    typed boolean := expected ~ '^\s*\w+\s+\w';
    got   text;
BEGIN
    SELECT string_agg(a.attname || CASE WHEN typed THEN ' ' || format_type(a.atttypid, NULL) ELSE '' END,
                      ', ' ORDER BY a.attnum)
      INTO got
      FROM pg_attribute a WHERE a.attrelid = rel AND a.attnum > 0 AND NOT a.attisdropped;
    IF got IS DISTINCT FROM regexp_replace(btrim(expected), '\s*,\s*', ', ', 'g') THEN
        RAISE EXCEPTION 'check failed: columns of %: got (%), expected (%)', rel, got, expected;
    END IF;
END
$$;

-- Runs a statement that must fail with the given SQLSTATE (NULL: any) and a message containing the text.
CREATE FUNCTION chk.refused_as(stmt text, state text, message_part text) RETURNS void
LANGUAGE plpgsql AS $$
BEGIN
    EXECUTE stmt;
    RAISE EXCEPTION 'check failed: no error from: %', stmt;
EXCEPTION WHEN OTHERS THEN
    IF SQLERRM LIKE 'check failed: no error from:%' THEN
        RAISE;
    END IF;
    IF SQLSTATE <> coalesce(state, SQLSTATE) OR strpos(SQLERRM, message_part) = 0 THEN
        RAISE EXCEPTION 'check failed: error % "%", expected % "%"', SQLSTATE, SQLERRM, state, message_part;
    END IF;
END
$$;

-- Runs a statement that must fail with a message containing the given text.
CREATE FUNCTION chk.refused(stmt text, message_part text) RETURNS void
LANGUAGE sql AS $$ SELECT chk.refused_as(stmt, NULL, message_part) $$;
