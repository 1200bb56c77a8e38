-- Scanning and line rules of goods receipts.
\ir _lib.sql

CREATE TEMP TABLE ctx AS
SELECT api_incoming_create('тест', '', '', 1, 0, 1, 0, localtimestamp, localtimestamp, 0, 16777215, 1,
                           current_date, 3, 0, 1) AS doc;

DO $$
DECLARE
    doc integer := (SELECT doc FROM ctx);
    c   record;
    r   record;
    l   integer;
BEGIN
    -- What a scan answers, by barcode or by product id.
    FOR c IN SELECT * FROM (VALUES
            ('4601234000017', NULL, 'ok'),                 -- one live product
            ('4601234000048', NULL, 'ambiguous_bar'),      -- two live products
            ('4601234000048', 5,    'ok'),                 -- the one picked after that
            ('4601234000109', NULL, 'product_not_found'),  -- only a deleted product
            ('4601234000994', NULL, 'product_not_found'),  -- nobody's
            ('4601234000017', 11,   'product_not_found')   -- picked product is deleted
        ) v(bar, idproduct, expected) LOOP
        SELECT * INTO r FROM api_incoming_scan(doc, c.bar, c.idproduct, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1);
        PERFORM chk.eq(r.result, c.expected, 'scan ' || c.bar || '/' || COALESCE(c.idproduct::text, '-'));
    END LOOP;

    -- Repeated scans count on one line; another place opens another line.
    SELECT * INTO r FROM api_incoming_scan(doc, '4601234000017', NULL, 2, NULL, NULL, NULL, NULL, NULL, NULL, 1);
    PERFORM chk.eq((r.linemass, r.deleted), (3::float8, false), 'counted up');
    l := r.idincoming;
    SELECT * INTO r FROM api_incoming_scan(doc, '4601234000017', NULL, NULL, NULL, 'B-09', NULL, NULL, NULL, NULL, 1);
    PERFORM chk.ok(r.idincoming <> l, 'other place, other line');

    -- Down to zero removes the line (deletezeroincoming is on).
    SELECT * INTO r FROM api_incoming_scan(doc, '4601234000017', NULL, -3, NULL, NULL, NULL, NULL, NULL, NULL, 1);
    PERFORM chk.eq((r.result, r.idincoming, r.linemass, r.deleted), ('ok'::text, l, 0::float8, true), 'scanned to zero');
    PERFORM chk.ok((SELECT deldate IS NOT NULL FROM tbl_incoming WHERE idincoming = l), 'line deleted');
    SELECT * INTO r FROM api_incoming_scan(doc, '4601234000079', NULL, -1, NULL, NULL, NULL, NULL, NULL, NULL, 1);
    PERFORM chk.eq((r.result, r.idincoming, r.deleted), ('ok'::text, NULL::integer, true), 'nothing to take from');
    SELECT * INTO r FROM api_incoming_update_line((SELECT i.idincoming FROM tbl_incoming i WHERE i.idincomingmain = doc
                                                     AND i.idproduct = 5 AND i.deldate IS NULL), 0, NULL, NULL, NULL, NULL, NULL, 1);
    PERFORM chk.eq((r.mass, r.deleted), (0::float8, true), 'corrected to zero');

    -- With deletezeroincoming off a zero line stays.
    UPDATE tbl_settingsbase SET value = '0' WHERE code = 'SCAN_DELETE_ZERO_INCOMING';
    PERFORM api_incoming_scan(doc, '4601234000079', NULL, 1, NULL, NULL, NULL, NULL, NULL, NULL, 1);
    SELECT * INTO r FROM api_incoming_scan(doc, '4601234000079', NULL, -1, NULL, NULL, NULL, NULL, NULL, NULL, 1);
    PERFORM chk.eq((r.linemass, r.deleted), (0::float8, false), 'zero line kept');
    UPDATE tbl_settingsbase SET value = '1' WHERE code = 'SCAN_DELETE_ZERO_INCOMING';

    -- Dates come as ISO or Russian text; anything else is refused.
    SELECT * INTO r FROM api_incoming_update_line(r.idincoming, 2, NULL, NULL, NULL, '31.12.2027', NULL, 1);
    PERFORM chk.eq((SELECT dateexpiration FROM tbl_incoming WHERE idincoming = r.idincoming), '2027-12-31'::date, 'Russian date');
    PERFORM chk.refused(format('SELECT * FROM api_incoming_update_line(%s, NULL, NULL, NULL, NULL, %L, NULL, 1)',
                               r.idincoming, '2027-02-30'), 'Неверная дата');
END
$$;

-- Refusals that only the caller's values cause carry PostgreSQL's own SQLSTATE for such a
-- value, so the service can answer them as the client's mistake.
DO $$
DECLARE
    doc  integer := (SELECT doc FROM ctx);
    line integer := (SELECT min(idincoming) FROM tbl_incoming WHERE idincomingmain = doc AND deldate IS NULL);
    c    record;
BEGIN
    FOR c IN SELECT * FROM (VALUES
            (format('SELECT api_incoming_create(%L, %L, %L, 1, 0, 999, 0, NULL, NULL, 0, 0, 1, NULL, 3, 0, 1)', 'x', '', ''),
             '23503', 'Склад 999 не найден'),
            (format('SELECT api_incoming_create(%L, %L, %L, 1, 0, 1, 999, NULL, NULL, 0, 0, 1, NULL, 3, 0, 1)', 'x', '', ''),
             '23503', 'Контрагент 999 не найден'),
            (format('SELECT api_incoming_create(%L, %L, %L, 1, 0, 1, 0, NULL, NULL, 0, 0, 999, NULL, 3, 0, 1)', 'x', '', ''),
             '23503', 'Валюта 999 не найдена'),
            (format('SELECT * FROM api_incoming_scan(%s, %L, NULL, 1, NULL, NULL, 999, NULL, NULL, NULL, 1)', doc, '4601234000017'),
             '23503', 'Нет такого состояния товара'),
            (format('SELECT * FROM api_incoming_scan(%s, %L, NULL, 1, -1, NULL, NULL, NULL, NULL, NULL, 1)', doc, '4601234000017'),
             '22003', 'Цена не может быть отрицательной'),
            (format('SELECT * FROM api_incoming_scan(%s, %L, NULL, 1, NULL, NULL, NULL, %L, NULL, NULL, 1)', doc, '4601234000017', 'вчера'),
             '22007', 'Неверная дата: "вчера" (ожидается'),
            (format('SELECT * FROM api_incoming_update_line(%s, NULL, -5, NULL, NULL, NULL, NULL, 1)', line),
             '22003', 'Цена не может быть отрицательной'),
            (format('SELECT * FROM api_incoming_update_line(%s, NULL, NULL, NULL, NULL, %L, NULL, 1)', line, '31.02.2027'),
             '22007', 'Неверная дата: "31.02.2027"'),
            (format('SELECT * FROM api_incoming_update_line(%s, NULL, NULL, NULL, 999, NULL, NULL, 1)', line),
             '23503', 'Нет такого состояния товара')
        ) v(stmt, state, message) LOOP
        PERFORM chk.refused_as(c.stmt, c.state, c.message);
    END LOOP;
END
$$;

-- Holding puts the lines on stock; a held document refuses changes of its lines.
DO $$
DECLARE
    doc  integer := (SELECT doc FROM ctx);
    line integer := (SELECT min(idincoming) FROM tbl_incoming WHERE idincomingmain = doc AND deldate IS NULL);
    before numeric := (SELECT COALESCE(sum(qty), 0) FROM vw_api_stock WHERE idproduct = 8);
BEGIN
    PERFORM api_incoming_set_status(doc, 2, 1);
    PERFORM chk.eq((SELECT sum(qty) FROM vw_api_stock WHERE idproduct = 8), before + 2, 'held lines on stock');
    PERFORM chk.refused(format('SELECT * FROM api_incoming_scan(%s, %L, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1)',
                               doc, '4601234000017'), 'Документ проведён');
    PERFORM chk.refused(format('SELECT * FROM api_incoming_update_line(%s, 5, NULL, NULL, NULL, NULL, NULL, 1)', line),
                        'Документ проведён');
    PERFORM chk.refused(format('SELECT api_incoming_del_line(%s, 1)', line), 'Документ проведён');
    PERFORM api_incoming_set_status(doc, 1, 1);
    PERFORM chk.eq((SELECT sum(qty) FROM vw_api_stock WHERE idproduct = 8), before, 'released lines off stock');
    PERFORM chk.eq(api_incoming_del_line(line, 1), true, 'released document editable again');
END
$$;
