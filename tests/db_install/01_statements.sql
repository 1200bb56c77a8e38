-- Every statement the service sends runs as written, with parameters typed the way the
-- service binds them (text, int4, bool, float8; absent values as untyped NULL), and
-- answers the columns it reads.
\ir _lib.sql

-- Connection test
CREATE TEMP TABLE r AS select count(*) as n from tbl_person where deldate is null;
SELECT chk.eq((SELECT n FROM r), 3::bigint, 'live persons');
DROP TABLE r;

-- Database-held setting
PREPARE setting(text) AS SELECT value FROM tbl_settingsbase WHERE deldate IS NULL AND code = $1;
CREATE TEMP TABLE r AS EXECUTE setting('EAN_API_BASE_URL');
SELECT chk.cols('r', 'value');
SELECT chk.eq((SELECT array_agg(value) FROM r), ARRAY['http://127.0.0.1:3001'], 'EAN address in force');
DROP TABLE r;

------------------------------------------------------------------------------------------
-- Sign-in and sessions
------------------------------------------------------------------------------------------
PREPARE locked(text, text) AS SELECT locked, retryafter, byfield FROM api_login_locked($1, $2);
CREATE TEMP TABLE r AS EXECUTE locked('ivanova', '127.0.0.1');
SELECT chk.cols('r', 'locked boolean, retryafter integer, byfield text');
SELECT chk.eq((SELECT locked FROM r), false, 'nobody locked');
DROP TABLE r;

PREPARE person(text) AS SELECT idperson, fio, login_user, password_user, active  FROM tbl_person WHERE delidperson IS NULL AND login_user = $1;
CREATE TEMP TABLE r AS EXECUTE person('ivanova');
SELECT chk.cols('r', 'idperson integer, fio character varying, login_user character varying, password_user character varying, active boolean');
SELECT chk.eq((SELECT idperson FROM r), 1, 'ivanova');
DROP TABLE r;
CREATE TEMP TABLE r AS EXECUTE person('kuznetsova');
SELECT chk.eq((SELECT count(*) FROM r), 0::bigint, 'deleted person not found');
DROP TABLE r;

PREPARE rehash(text, int4) AS UPDATE tbl_person SET password_user = $1 WHERE idperson = $2;
EXECUTE rehash('pbkdf2_sha256$100000$' || repeat('A', 22) || '==$' || repeat('B', 43) || '=', 1);
SELECT chk.eq((SELECT length(password_user) FROM tbl_person WHERE idperson = 1), 90, 'hash stored whole');

PREPARE attempt(text, text, bool, text, text) AS SELECT api_login_record($1, $2, $3, $4, $5) AS id;
CREATE TEMP TABLE r AS EXECUTE attempt('ivanova', '127.0.0.1', true, '', 'Pixel 7');
SELECT chk.cols('r', 'id integer');
DROP TABLE r;

SELECT encode(sha256('phone-1'), 'hex') AS tok1, encode(sha256('phone-2'), 'hex') AS tok2 \gset
PREPARE session_insert(text, int4, text, text, text, text) AS INSERT INTO tbl_api_session (token, idperson, device, appversion,                             lastaddress, expiredate, absolutedate, createidperson) VALUES ($1, $2, $3, $4, $5,         localtimestamp + ($6 || ' hours')::interval,         localtimestamp + (COALESCE(NULLIF(api_setting('API_TOKEN_MAX_DAYS'), '')::integer, 30)                           || ' days')::interval,         $2) RETURNING expiredate, absolutedate;
EXECUTE session_insert(:'tok1', 1, repeat('d', 200), repeat('v', 50), '127.0.0.1', '336') \gset s1_
SELECT chk.ok(:'s1_expiredate'::timestamp - localtimestamp BETWEEN interval '335 hours 59 minutes' AND interval '336 hours', 'sliding expiry');
SELECT chk.ok(:'s1_absolutedate'::timestamp - localtimestamp BETWEEN interval '29 days 23 hours 59 minutes' AND interval '30 days', 'absolute expiry from API_TOKEN_MAX_DAYS');
EXECUTE session_insert(:'tok2', 1, 'tablet', '1.0', '::1', '1') \gset s2_

PREPARE token_check(text, text, text) AS UPDATE tbl_api_session s   SET lastdate = localtimestamp,       lastaddress = $1,       expiredate = localtimestamp + ($2 || ' hours')::interval WHERE s.token = $3   AND s.deldate IS NULL   AND s.expiredate > localtimestamp   AND (s.absolutedate IS NULL OR s.absolutedate > localtimestamp) RETURNING s.idperson;
EXECUTE token_check('10.1.2.3', '336', :'tok1') \gset chk_
SELECT chk.eq(:chk_idperson, 1, 'token names its person');

PREPARE person_state(int4) AS SELECT active FROM tbl_person WHERE idperson = $1 AND delidperson IS NULL;
CREATE TEMP TABLE r AS EXECUTE person_state(3);
SELECT chk.cols('r', 'active boolean');
SELECT chk.eq((SELECT active FROM r), false, 'sidorov is switched off');
DROP TABLE r;

PREPARE sessions(text, int4) AS SELECT idapisession, device, appversion, lastaddress,       createdate, lastdate, expiredate, absolutedate,       (token = $1) AS current  FROM tbl_api_session WHERE idperson = $2 AND deldate IS NULL   AND expiredate > localtimestamp   AND (absolutedate IS NULL OR absolutedate > localtimestamp) ORDER BY lastdate DESC;
CREATE TEMP TABLE r AS EXECUTE sessions(:'tok1', 1);
SELECT chk.cols('r', 'idapisession integer, device character varying, appversion character varying, lastaddress text, createdate timestamp without time zone, lastdate timestamp without time zone, expiredate timestamp without time zone, absolutedate timestamp without time zone, current boolean');
SELECT chk.eq((SELECT array_agg(current) FROM r), ARRAY[true, false], 'own session marked');
DROP TABLE r;

PREPARE revoke_keep(int4, text) AS SELECT api_sessions_revoke($1, $2) AS revoked;
PREPARE revoke_all(int4, unknown) AS SELECT api_sessions_revoke($1, $2) AS revoked;
CREATE TEMP TABLE r AS EXECUTE revoke_keep(1, :'tok1');
SELECT chk.cols('r', 'revoked integer');
SELECT chk.eq((SELECT revoked FROM r), 1, 'revoke keeps the caller');
DROP TABLE r;
CREATE TEMP TABLE r AS EXECUTE revoke_all(1, NULL);
SELECT chk.eq((SELECT revoked FROM r), 1, 'revoke all closes the rest');
DROP TABLE r;

PREPARE logout(text) AS UPDATE tbl_api_session   SET deldate = localtimestamp, delidperson = idperson WHERE token = $1 AND deldate IS NULL;
EXECUTE logout(:'tok1');

------------------------------------------------------------------------------------------
-- Idempotency keys
------------------------------------------------------------------------------------------
PREPARE req_begin(int4, text, text, text) AS SELECT result, status, response FROM api_request_begin($1, $2, $3, $4);
PREPARE req_finish(int4, text, int4, text) AS SELECT api_request_finish($1, $2, $3, $4) AS done;
CREATE TEMP TABLE r AS EXECUTE req_begin(1, repeat('k', 100), 'POST', '/api/v1/incoming');
SELECT chk.cols('r', 'result text, status integer, response text');
DROP TABLE r;
CREATE TEMP TABLE r AS EXECUTE req_finish(1, repeat('k', 100), 201, '{"idproduct":14}');
SELECT chk.cols('r', 'done');
DROP TABLE r;
CREATE TEMP TABLE r AS SELECT api_request_cleanup_stale(5) AS n;
SELECT chk.cols('r', 'n integer');
DROP TABLE r;

------------------------------------------------------------------------------------------
-- Products
------------------------------------------------------------------------------------------
PREPARE by_bar(text) AS SELECT p.idproduct, p.productname, p.productnamefull, p.bar, p.marka,       p.shifr, p.taxpercent, p.isfloat, p.idgroup,       (SELECT value FROM api_pricein_last(p.idproduct))    AS lastpricein,       (SELECT idpricein FROM api_pricein_last(p.idproduct)) AS idpricein,       COALESCE((SELECT sum(g.mass) FROM tbl_goods g                  WHERE g.idproduct = p.idproduct AND g.deldate IS NULL), 0) AS stockqty  FROM tbl_product p WHERE p.deldate IS NULL AND p.bar = $1 ORDER BY p.idproduct;
CREATE TEMP TABLE r AS EXECUTE by_bar('4601234000048');
SELECT chk.cols('r', 'idproduct, productname, productnamefull, bar, marka, shifr, taxpercent, isfloat, idgroup, lastpricein, idpricein, stockqty');
SELECT chk.eq((SELECT array_agg(idproduct ORDER BY idproduct) FROM r), ARRAY[4, 5], 'shared barcode');
SELECT chk.eq((SELECT array_agg(stockqty ORDER BY idproduct) FROM r), ARRAY[50, 30]::numeric[], 'stock of both');
DROP TABLE r;

PREPARE card(int4) AS SELECT p.idproduct, p.productname, p.productnamefull, p.bar, p.marka,       p.shifr, p.serialnumber, p.texxarakter, p.taxpercent, p.isfloat,       p.massa, p.grossweght, p.idgroup,       (SELECT value FROM api_pricein_last(p.idproduct)) AS lastpricein  FROM tbl_product p WHERE p.idproduct = $1 AND p.deldate IS NULL;
CREATE TEMP TABLE r AS EXECUTE card(1);
SELECT chk.cols('r', 'idproduct, productname, productnamefull, bar, marka, shifr, serialnumber, texxarakter, taxpercent, isfloat, massa, grossweght, idgroup, lastpricein');
SELECT chk.eq((SELECT lastpricein FROM r), 2450.00, 'last purchase price');
DROP TABLE r;
CREATE TEMP TABLE r AS EXECUTE card(11);
SELECT chk.eq((SELECT count(*) FROM r), 0::bigint, 'deleted product has no card');
DROP TABLE r;

PREPARE card_stock(int4) AS SELECT idstock, stockname, place, condition, qty  FROM vw_api_stock WHERE idproduct = $1 ORDER BY stockname, place;
CREATE TEMP TABLE r AS EXECUTE card_stock(1);
SELECT chk.cols('r', 'idstock, stockname, place, condition, qty');
SELECT chk.eq((SELECT sum(qty) FROM r), 8.000, 'held stock of product 1');
DROP TABLE r;

PREPARE dup(text) AS SELECT idproduct, productname FROM tbl_product WHERE bar = $1 AND deldate IS NULL LIMIT 1;
CREATE TEMP TABLE r AS EXECUTE dup('4601234000109');
SELECT chk.cols('r', 'idproduct, productname');
SELECT chk.eq((SELECT count(*) FROM r), 0::bigint, 'deleted product does not hold its barcode');
DROP TABLE r;

PREPARE product_create(text, text, text, text, text, bool, int4, float8, float8, float8, text, text, int4) AS SELECT api_product_create($1, $2, $3, $4, $5, $6,                          $7, $8, $9, $10, $11, $12,                          $13) AS idproduct;
CREATE TEMP TABLE r AS EXECUTE product_create('Щётка стеклоочистителя', 'Щётка 600 мм', '', '4601234000123', '', true, 0, 18.5, 0.4, 0.35, 'Bosch', 'AR601', 2);
SELECT chk.cols('r', 'idproduct integer');
SELECT chk.eq((SELECT (taxpercent, isfloat, idgroup IS NULL, massa) FROM tbl_product p JOIN r USING (idproduct)),
              (18.5::numeric(5,2), true, true, 0.35::numeric(14,3)), 'created product');
DROP TABLE r;

PREPARE product_from_ean(text, text, text, text, text, text, int4) AS SELECT api_product_create($1, $2, '', $3, $4, false,                          0, 0, 0, 0, $5, $6, $7) AS idproduct;
CREATE TEMP TABLE r AS EXECUTE product_from_ean('Фильтр салона', 'MANN CU 2939 Фильтр салона', '4006633000001', 'Длина 285 мм', 'MANN-FILTER', repeat('X', 150), 1);
SELECT chk.cols('r', 'idproduct integer');
DROP TABLE r;

------------------------------------------------------------------------------------------
-- Goods receipts
------------------------------------------------------------------------------------------
PREPARE typelist(text, text) AS SELECT idtypelist FROM tbl_typelist WHERE typelistcode = $1 AND codevalue = $2 AND deldate IS NULL LIMIT 1;
CREATE TEMP TABLE r AS EXECUTE typelist('TL_STATUS_GOODS', 'TC_HELD');
SELECT chk.cols('r', 'idtypelist integer');
SELECT chk.eq((SELECT idtypelist FROM r), 2, 'TC_HELD');
DROP TABLE r;

PREPARE defaults_currency AS SELECT idcurrency FROM api_scan_defaults();
CREATE TEMP TABLE r AS EXECUTE defaults_currency;
SELECT chk.cols('r', 'idcurrency integer');
SELECT chk.eq((SELECT idcurrency FROM r), 1, 'rouble by default');
DROP TABLE r;

PREPARE incoming_create(text, text, text, int4, int4, int4, text, int4, int4, int4) AS SELECT api_incoming_create($1, $2, $3, $4, 0,                           $5, $6, localtimestamp,                           COALESCE($7::timestamp, localtimestamp),                           0, 16777215, $8, current_date,                           $9, 0, $10) AS id;
PREPARE incoming_create_nodate(text, text, text, int4, int4, int4, unknown, int4, int4, int4) AS SELECT api_incoming_create($1, $2, $3, $4, 0,                           $5, $6, localtimestamp,                           COALESCE($7::timestamp, localtimestamp),                           0, 16777215, $8, current_date,                           $9, 0, $10) AS id;
CREATE TEMP TABLE r AS EXECUTE incoming_create('Приход с телефона', '', '', 1, 2, 0, '2024-05-06 10:00:00', 1, 3, 1);
SELECT chk.cols('r', 'id integer');
SELECT chk.eq((SELECT (dateincoming, idkontragent IS NULL) FROM tbl_incomingmain JOIN r ON idincomingmain = id),
              ('2024-05-06 10:00:00'::timestamp, true), 'dated document without partner');
DROP TABLE r;
CREATE TEMP TABLE r AS EXECUTE incoming_create_nodate('', 'пусто', 'Н-1', 1, 1, 3, NULL, 2, 4, 2);
SELECT id AS doc FROM r \gset
SELECT chk.ok((SELECT localtimestamp - dateincoming FROM tbl_incomingmain WHERE idincomingmain = :doc) < interval '1 minute', 'undated document is dated now');
DROP TABLE r;

PREPARE doc_json(int4) AS SELECT m.idincomingmain, m.name, m.dnumber, m.description, m.status,       ts.codevalue AS statuscode, ts.name AS statusname,       m.idstock, s.name AS stockname,       m.idkontragent, k.org_s AS partnername,       m.dateincoming, m.dateregistration, m.amount, m.idcurrency,       m.tl_type, top.codevalue AS operationcode,       m.createidperson, p.fio AS createperson  FROM tbl_incomingmain m  LEFT JOIN tbl_typelist ts  ON ts.idtypelist  = m.status  LEFT JOIN tbl_typelist top ON top.idtypelist = m.tl_type  LEFT JOIN tbl_stock s      ON s.idstock      = m.idstock  LEFT JOIN tbl_kontragent k ON k.kontragentid = m.idkontragent  LEFT JOIN tbl_person p     ON p.idperson     = m.createidperson WHERE m.idincomingmain = $1 AND m.deldate IS NULL;
CREATE TEMP TABLE r AS EXECUTE doc_json(1);
SELECT chk.cols('r', 'idincomingmain, name, dnumber, description, status, statuscode, statusname, idstock, stockname, idkontragent, partnername, dateincoming, dateregistration, amount, idcurrency, tl_type, operationcode, createidperson, createperson');
SELECT chk.eq((SELECT (statuscode, operationcode, partnername, createperson) FROM r),
              ('TC_HELD'::varchar, 'TC_INCOMING'::varchar, 'ООО «АвтоДеталь»'::varchar, 'Иванова Мария Петровна'::varchar), 'document joins');
DROP TABLE r;

PREPARE doc_lines(int4) AS SELECT i.idincoming, i.idproduct, p.productname, p.marka, p.shifr,       i.bar, i.mass, i.pricein, i.taxpercent, i.place, i.condition,       tc.name AS conditionname, i.dateexpiration, i.status,       i.idpricein, (i.mass * i.pricein) AS linesum  FROM tbl_incoming i  LEFT JOIN tbl_product  p  ON p.idproduct  = i.idproduct  LEFT JOIN tbl_typelist tc ON tc.idtypelist = i.condition WHERE i.idincomingmain = $1 AND i.deldate IS NULL ORDER BY i.idincoming;
CREATE TEMP TABLE r AS EXECUTE doc_lines(3);
SELECT chk.cols('r', 'idincoming, idproduct, productname, marka, shifr, bar, mass, pricein, taxpercent, place, condition, conditionname, dateexpiration, status, idpricein, linesum');
SELECT chk.eq((SELECT array_agg(mass ORDER BY idincoming) FROM r), ARRAY[2, 2.5]::numeric[], 'open demo document');
DROP TABLE r;

PREPARE doc_list(text, int4) AS SELECT m.idincomingmain, m.name, m.dnumber, m.dateincoming, m.amount,       m.status, t.codevalue AS statuscode, t.name AS statusname,       m.idstock, s.name AS stockname, k.org_s AS partnername,       (SELECT count(*) FROM tbl_incoming i         WHERE i.idincomingmain = m.idincomingmain AND i.deldate IS NULL) AS lines  FROM tbl_incomingmain m  LEFT JOIN tbl_typelist t   ON t.idtypelist   = m.status  LEFT JOIN tbl_stock s      ON s.idstock      = m.idstock  LEFT JOIN tbl_kontragent k ON k.kontragentid = m.idkontragent WHERE m.deldate IS NULL   AND m.dateincoming >= localtimestamp - ($1 || ' days')::interval ORDER BY m.dateincoming DESC, m.idincomingmain DESC LIMIT $2;
CREATE TEMP TABLE r AS EXECUTE doc_list('7', 50);
SELECT chk.cols('r', 'idincomingmain, name, dnumber, dateincoming, amount, status, statuscode, statusname, idstock, stockname, partnername, lines');
SELECT chk.eq((SELECT array_agg(idincomingmain ORDER BY idincomingmain) FROM r), ARRAY[2, 3, :doc], 'last week');
DROP TABLE r;

PREPARE doc_check(int4) AS SELECT t.codevalue FROM tbl_incomingmain m  LEFT JOIN tbl_typelist t ON t.idtypelist = m.status WHERE m.idincomingmain = $1 AND m.deldate IS NULL;
CREATE TEMP TABLE r AS EXECUTE doc_check(3);
SELECT chk.cols('r', 'codevalue');
SELECT chk.eq((SELECT codevalue FROM r), 'TC_NOT_HELD'::varchar, 'open document');
DROP TABLE r;

PREPARE scan(int4, text, int4, float8, float8, text, int4, text, float8, int4, int4) AS SELECT result, idincoming, idproduct, linemass, idpricein, pricein, deleted  FROM api_incoming_scan($1, $2, $3, $4, $5,                         $6, $7, $8, $9, $10, $11);
PREPARE scan_bare(int4, text, unknown, unknown, unknown, unknown, unknown, unknown, unknown, unknown, int4) AS SELECT result, idincoming, idproduct, linemass, idpricein, pricein, deleted  FROM api_incoming_scan($1, $2, $3, $4, $5,                         $6, $7, $8, $9, $10, $11);
CREATE TEMP TABLE r AS EXECUTE scan(:doc, '4601234000048', 5, 2.5, 199.9, 'A-03-2', 7, '2027-01-31', 10, 1, 2);
SELECT chk.cols('r', 'result text, idincoming integer, idproduct integer, linemass double precision, idpricein integer, pricein numeric, deleted boolean');
SELECT chk.eq((SELECT (result, idproduct, linemass, deleted) FROM r), ('ok'::text, 5, 2.5::float8, false), 'typed scan');
SELECT idincoming AS line FROM r \gset
DROP TABLE r;
CREATE TEMP TABLE r AS EXECUTE scan_bare(:doc, '4601234000017', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 2);
SELECT chk.eq((SELECT (result, idproduct, linemass, pricein) FROM r), ('ok'::text, 1, 1::float8, 2450.00), 'scan with defaults');
DROP TABLE r;

PREPARE candidates(text) AS SELECT idproduct, productname, marka, shifr FROM tbl_product WHERE bar = $1 AND deldate IS NULL ORDER BY idproduct;
CREATE TEMP TABLE r AS EXECUTE candidates('4601234000048');
SELECT chk.cols('r', 'idproduct, productname, marka, shifr');
DROP TABLE r;

PREPARE line_doc(int4) AS SELECT idincomingmain FROM tbl_incoming WHERE idincoming = $1 AND deldate IS NULL;
CREATE TEMP TABLE r AS EXECUTE line_doc(:line);
SELECT chk.eq((SELECT idincomingmain FROM r), :doc, 'line document');
DROP TABLE r;

PREPARE update_line(int4, float8, float8, text, int4, text, float8, int4) AS SELECT idincoming, mass, deleted  FROM api_incoming_update_line($1, $2, $3, $4, $5,                                $6, $7, $8);
PREPARE update_line_bare(int4, unknown, unknown, unknown, unknown, unknown, unknown, int4) AS SELECT idincoming, mass, deleted  FROM api_incoming_update_line($1, $2, $3, $4, $5,                                $6, $7, $8);
CREATE TEMP TABLE r AS EXECUTE update_line(:line, 4, 205, 'A-03-3', 6, '01.02.2027', 20, 2);
SELECT chk.cols('r', 'idincoming integer, mass double precision, deleted boolean');
SELECT chk.eq((SELECT (mass, deleted) FROM r), (4::float8, false), 'typed correction');
SELECT chk.eq((SELECT (pricein, place, condition, dateexpiration, taxpercent) FROM tbl_incoming WHERE idincoming = :line),
              (205::numeric(14,2), 'A-03-3'::varchar, 6, '2027-02-01'::date, 20::numeric(5,2)), 'corrected line');
DROP TABLE r;
CREATE TEMP TABLE r AS EXECUTE update_line_bare(:line, NULL, NULL, NULL, NULL, NULL, NULL, 2);
SELECT chk.eq((SELECT (idincoming, mass, deleted) FROM r), (:line, 4::float8, false), 'all-NULL correction keeps the line');
DROP TABLE r;

PREPARE set_status(int4, int4, int4) AS SELECT api_incoming_set_status($1, $2, $3) AS oldstatus;
CREATE TEMP TABLE r AS EXECUTE set_status(:doc, 2, 2);
SELECT chk.cols('r', 'oldstatus integer');
SELECT chk.eq((SELECT oldstatus FROM r), 1, 'was not held');
DROP TABLE r;
EXECUTE set_status(:doc, 1, 2);

PREPARE del_line(int4, int4) AS SELECT api_incoming_del_line($1, $2) AS done;
CREATE TEMP TABLE r AS EXECUTE del_line(:line, 2);
SELECT chk.cols('r', 'done');
SELECT chk.ok((SELECT deldate IS NOT NULL FROM tbl_incoming WHERE idincoming = :line), 'line removed');
DROP TABLE r;

------------------------------------------------------------------------------------------
-- Stock, parts, catalogue, reference bundle
------------------------------------------------------------------------------------------
PREPARE stock(int4, text, text, int4) AS SELECT idproduct, productname, bar, marka, shifr, idstock, stockname,       place, condition, qty, priceinmin, priceinmax, idcurrency  FROM vw_api_stock WHERE ($1 = 0 OR idstock = $1)   AND ($2 = '' OR productname ILIKE $3 OR bar ILIKE $3        OR COALESCE(shifr,'') ILIKE $3 OR COALESCE(marka,'') ILIKE $3) ORDER BY productname, stockname, place LIMIT $4;
CREATE TEMP TABLE r AS EXECUTE stock(0, 'свеча', '%свеча%', 100);
SELECT chk.cols('r', 'idproduct, productname, bar, marka, shifr, idstock, stockname, place, condition, qty, priceinmin, priceinmax, idcurrency');
SELECT chk.eq((SELECT array_agg(idproduct ORDER BY idproduct) FROM r), ARRAY[4, 5], 'case-insensitive Cyrillic search');
DROP TABLE r;
CREATE TEMP TABLE r AS EXECUTE stock(2, '', '%%', 100);
SELECT chk.eq((SELECT count(DISTINCT idstock) FROM r), 1::bigint, 'one stock');
DROP TABLE r;

PREPARE parts(int4, bool, int4, int4) AS SELECT * FROM api_parts_by_vehicle($1, $2, $3) LIMIT $4;
PREPARE parts_count(int4, bool, int4) AS SELECT count(*) AS total FROM api_parts_by_vehicle($1, $2, $3);
CREATE TEMP TABLE r AS EXECUTE parts(1, true, 0, 100);
SELECT chk.ok((SELECT count(*) FROM r) > 0, 'parts fit Vesta 1.6');
DROP TABLE r;
CREATE TEMP TABLE r AS EXECUTE parts_count(1, true, 0);
SELECT chk.cols('r', 'total bigint');
DROP TABLE r;

CREATE TEMP TABLE r AS SELECT idvehiclemake, name  FROM tbl_vehicle_make WHERE deldate IS NULL ORDER BY sortorder, name;
SELECT chk.eq((SELECT array_agg(name::text) FROM r), ARRAY['LADA', 'Kia', 'Toyota', 'Volkswagen'], 'makes, deleted left out');
DROP TABLE r;
PREPARE models(int4) AS SELECT idvehiclemodel, name, yearsraw  FROM tbl_vehicle_model WHERE deldate IS NULL AND idvehiclemake = $1 ORDER BY name;
CREATE TEMP TABLE r AS EXECUTE models(1);
SELECT chk.cols('r', 'idvehiclemodel, name, yearsraw');
DROP TABLE r;
PREPARE modifications(int4) AS SELECT idvehiclemodification, name, yearsraw, powerhp, powerkw,       capacitycc, enginecode, fueltype, bodytype  FROM tbl_vehicle_modification WHERE deldate IS NULL AND idvehiclemodel = $1 ORDER BY name;
CREATE TEMP TABLE r AS EXECUTE modifications(1);
SELECT chk.cols('r', 'idvehiclemodification, name, yearsraw, powerhp, powerkw, capacitycc, enginecode, fueltype, bodytype');
DROP TABLE r;

CREATE TEMP TABLE r AS SELECT idstock, name FROM tbl_stock WHERE deldate IS NULL ORDER BY name;
SELECT chk.eq((SELECT count(*) FROM r), 2::bigint, 'stocks');
DROP TABLE r;
CREATE TEMP TABLE r AS SELECT idcurrency, name, charcode, sign FROM tbl_currency WHERE deldate IS NULL ORDER BY idcurrency;
SELECT chk.eq((SELECT array_agg(charcode::text) FROM r), ARRAY['RUB', 'USD', 'EUR'], 'currencies');
DROP TABLE r;
CREATE TEMP TABLE r AS SELECT idtypelist, codevalue, name FROM tbl_typelist WHERE typelistcode = 'TL_STATUS_GOODS' AND deldate IS NULL   AND COALESCE(retired, false) = false ORDER BY sortorder;
SELECT chk.eq((SELECT array_agg(codevalue::text) FROM r), ARRAY['TC_NOT_HELD', 'TC_HELD'], 'statuses');
DROP TABLE r;
CREATE TEMP TABLE r AS SELECT idtypelist, codevalue, name FROM tbl_typelist WHERE typelistcode = 'TL_STOCK_OPERATION' AND deldate IS NULL   AND COALESCE(retired, false) = false ORDER BY sortorder;
SELECT chk.eq((SELECT array_agg(codevalue::text) FROM r), ARRAY['TC_INCOMING', 'TC_RETURN', 'TC_SURPLUS'], 'operations');
DROP TABLE r;
CREATE TEMP TABLE r AS SELECT idtypelist, codevalue, name FROM tbl_typelist WHERE typelistcode = 'TL_PRODUCT_CONDITION' AND deldate IS NULL   AND COALESCE(retired, false) = false ORDER BY sortorder;
SELECT chk.eq((SELECT array_agg(codevalue::text) FROM r), ARRAY['TC_NEW', 'TC_USED', 'TC_DAMAGED'], 'conditions, retired left out');
DROP TABLE r;
CREATE TEMP TABLE r AS SELECT kontragentid AS idkontragent, org_s AS name FROM tbl_kontragent WHERE deldate IS NULL ORDER BY org_s LIMIT 500;
SELECT chk.cols('r', 'idkontragent, name');
SELECT chk.eq((SELECT count(*) FROM r), 3::bigint, 'partners');
DROP TABLE r;
CREATE TEMP TABLE r AS SELECT place, condition, status, mass, expirationdays, idcurrency,       deletezeroincoming  FROM api_scan_defaults();
SELECT chk.cols('r', 'place text, condition integer, status integer, mass double precision, expirationdays integer, idcurrency integer, deletezeroincoming boolean');
SELECT chk.eq((SELECT count(*) FROM r), 1::bigint, 'one row of defaults');
DROP TABLE r;

------------------------------------------------------------------------------------------
-- Shop contract
------------------------------------------------------------------------------------------
PREPARE shop(text, text, text, text) AS SELECT shop.api($1, $2, CAST($3 AS jsonb), CAST($4 AS jsonb))::text AS r;
CREATE TEMP TABLE r AS EXECUTE shop('GET', 'ping', '{"a":"1","b":"x y"}', '{}');
SELECT chk.cols('r', 'r text');
SELECT chk.eq((SELECT r::jsonb -> 'query' FROM r), '{"a":"1","b":"x y"}'::jsonb, 'ping echoes the query');
DROP TABLE r;
