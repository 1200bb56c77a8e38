-- Kestrova CRM stand-in: tables, views and functions the warehouse service works with.
-- Conventions of the CRM: a row is deleted by setting deldate (persons also delidperson);
-- times are timestamp without time zone on the server's localtimestamp; money and
-- quantities are numeric. Functions called by the service take ids as integer, flags as
-- boolean, quantities and prices as double precision and free values (dates included) as
-- text, and have no overloads, so an untyped NULL argument resolves without ambiguity.

SET client_min_messages = warning;

------------------------------------------------------------------------------------------
-- Reference data
------------------------------------------------------------------------------------------

CREATE TABLE tbl_settingsbase (
    idsettingsbase serial PRIMARY KEY,
    code           varchar(100) NOT NULL,
    value          text,
    description    text,
    deldate        timestamp
);
CREATE INDEX tbl_settingsbase_code ON tbl_settingsbase (code) WHERE deldate IS NULL;

CREATE TABLE tbl_person (
    idperson      serial PRIMARY KEY,
    fio           varchar(200) NOT NULL,
    login_user    varchar(100),
    password_user varchar(200),
    active        boolean NOT NULL DEFAULT true,
    createdate    timestamp NOT NULL DEFAULT localtimestamp,
    deldate       timestamp,
    delidperson   integer,
    -- both marks go together, so either of them tells a deleted person
    CONSTRAINT tbl_person_deleted CHECK ((deldate IS NULL) = (delidperson IS NULL))
);
CREATE UNIQUE INDEX tbl_person_login ON tbl_person (login_user) WHERE delidperson IS NULL;

CREATE TABLE tbl_typelist (
    idtypelist   serial PRIMARY KEY,
    typelistcode varchar(50) NOT NULL,
    codevalue    varchar(50) NOT NULL,
    name         varchar(200) NOT NULL,
    sortorder    integer NOT NULL DEFAULT 0,
    retired      boolean,
    deldate      timestamp
);
CREATE UNIQUE INDEX tbl_typelist_code ON tbl_typelist (typelistcode, codevalue) WHERE deldate IS NULL;

CREATE TABLE tbl_currency (
    idcurrency serial PRIMARY KEY,
    name       varchar(100) NOT NULL,
    charcode   varchar(3) NOT NULL,
    numcode    varchar(3),
    sign       varchar(5),
    deldate    timestamp
);

CREATE TABLE tbl_stock (
    idstock    serial PRIMARY KEY,
    name       varchar(200) NOT NULL,
    address    text,
    deldate    timestamp
);

CREATE TABLE tbl_kontragent (
    kontragentid serial PRIMARY KEY,
    org_s        varchar(300) NOT NULL,
    inn          varchar(12),
    phone        varchar(50),
    deldate      timestamp
);

------------------------------------------------------------------------------------------
-- Products and stock
------------------------------------------------------------------------------------------

CREATE TABLE tbl_product (
    idproduct       serial PRIMARY KEY,
    productname     text NOT NULL,
    productnamefull text,
    bar             varchar(100),
    marka           text,
    shifr           varchar(150),
    serialnumber    text,
    texxarakter     text,
    taxpercent      numeric(5,2) NOT NULL DEFAULT 0,
    isfloat         boolean NOT NULL DEFAULT false,
    massa           numeric(14,3) NOT NULL DEFAULT 0,
    grossweght      numeric(14,3) NOT NULL DEFAULT 0,
    idgroup         integer,
    createdate      timestamp NOT NULL DEFAULT localtimestamp,
    createidperson  integer REFERENCES tbl_person,
    deldate         timestamp,
    delidperson     integer
);
CREATE INDEX tbl_product_bar ON tbl_product (bar) WHERE deldate IS NULL;

-- Purchase prices; the newest live one is "the last purchase price".
CREATE TABLE tbl_pricein (
    idpricein    serial PRIMARY KEY,
    idproduct    integer NOT NULL REFERENCES tbl_product,
    value        numeric(14,2) NOT NULL,
    idcurrency   integer REFERENCES tbl_currency,
    datein       timestamp NOT NULL DEFAULT localtimestamp,
    idincoming   integer,
    deldate      timestamp
);
CREATE INDEX tbl_pricein_product ON tbl_pricein (idproduct, datein) WHERE deldate IS NULL;

-- Stock movements: a receipt adds a positive row, a sale a negative one.
CREATE TABLE tbl_goods (
    idgoods      serial PRIMARY KEY,
    idproduct    integer NOT NULL REFERENCES tbl_product,
    idstock      integer NOT NULL REFERENCES tbl_stock,
    place        varchar(100),
    condition    integer REFERENCES tbl_typelist,
    mass         numeric(14,3) NOT NULL,
    pricein      numeric(14,2),
    idcurrency   integer REFERENCES tbl_currency,
    idincoming   integer,
    idsaleline   integer,
    createdate   timestamp NOT NULL DEFAULT localtimestamp,
    deldate      timestamp
);
CREATE INDEX tbl_goods_product ON tbl_goods (idproduct) WHERE deldate IS NULL;
CREATE INDEX tbl_goods_incoming ON tbl_goods (idincoming) WHERE idincoming IS NOT NULL;

CREATE VIEW vw_api_stock AS
SELECT p.idproduct, p.productname, p.bar, p.marka, p.shifr,
       s.idstock, s.name AS stockname, g.place, g.condition,
       sum(g.mass) AS qty,
       min(g.pricein) AS priceinmin, max(g.pricein) AS priceinmax,
       max(g.idcurrency) AS idcurrency
  FROM tbl_goods g
  JOIN tbl_product p ON p.idproduct = g.idproduct AND p.deldate IS NULL
  JOIN tbl_stock s   ON s.idstock = g.idstock AND s.deldate IS NULL
 WHERE g.deldate IS NULL
 GROUP BY p.idproduct, s.idstock, g.place, g.condition
HAVING sum(g.mass) <> 0;

------------------------------------------------------------------------------------------
-- Vehicle catalogue and what fits where
------------------------------------------------------------------------------------------

CREATE TABLE tbl_vehicle_make (
    idvehiclemake serial PRIMARY KEY,
    name          varchar(100) NOT NULL,
    sortorder     integer NOT NULL DEFAULT 100,
    deldate       timestamp
);

CREATE TABLE tbl_vehicle_model (
    idvehiclemodel serial PRIMARY KEY,
    idvehiclemake  integer NOT NULL REFERENCES tbl_vehicle_make,
    name           varchar(100) NOT NULL,
    yearsraw       varchar(50),
    deldate        timestamp
);

CREATE TABLE tbl_vehicle_modification (
    idvehiclemodification serial PRIMARY KEY,
    idvehiclemodel        integer NOT NULL REFERENCES tbl_vehicle_model,
    name                  varchar(200) NOT NULL,
    yearsraw              varchar(50),
    powerhp               integer,
    powerkw               integer,
    capacitycc            integer,
    enginecode            varchar(50),
    fueltype              varchar(50),
    bodytype              varchar(50),
    deldate               timestamp
);

-- A part fits a modification, possibly only for some production years.
CREATE TABLE tbl_vehicle_applicability (
    idapplicability       serial PRIMARY KEY,
    idproduct             integer NOT NULL REFERENCES tbl_product,
    idvehiclemodification integer NOT NULL REFERENCES tbl_vehicle_modification,
    yearfrom              integer,
    yearto                integer,
    note                  text,
    deldate               timestamp
);
CREATE INDEX tbl_vehicle_applicability_mod ON tbl_vehicle_applicability (idvehiclemodification);

-- Interchangeable parts; a pair counts in both directions.
CREATE TABLE tbl_product_analog (
    idproductanalog serial PRIMARY KEY,
    idproduct       integer NOT NULL REFERENCES tbl_product,
    idanalog        integer NOT NULL REFERENCES tbl_product,
    deldate         timestamp
);

------------------------------------------------------------------------------------------
-- Goods receipts
------------------------------------------------------------------------------------------

CREATE TABLE tbl_incomingmain (
    idincomingmain   serial PRIMARY KEY,
    name             text,
    dnumber          varchar(50),
    description      text,
    status           integer NOT NULL REFERENCES tbl_typelist,
    idparent         integer,
    idstock          integer NOT NULL REFERENCES tbl_stock,
    idkontragent     integer REFERENCES tbl_kontragent,
    dateregistration timestamp NOT NULL DEFAULT localtimestamp,
    dateincoming     timestamp NOT NULL DEFAULT localtimestamp,
    amount           numeric(16,2) NOT NULL DEFAULT 0,
    color            integer,
    idcurrency       integer REFERENCES tbl_currency,
    datecurrency     date,
    tl_type          integer REFERENCES tbl_typelist,
    idorder          integer,
    createidperson   integer REFERENCES tbl_person,
    changedate       timestamp,
    changeidperson   integer,
    deldate          timestamp,
    delidperson      integer
);
CREATE INDEX tbl_incomingmain_date ON tbl_incomingmain (dateincoming) WHERE deldate IS NULL;

CREATE TABLE tbl_incoming (
    idincoming     serial PRIMARY KEY,
    idincomingmain integer NOT NULL REFERENCES tbl_incomingmain,
    idproduct      integer NOT NULL REFERENCES tbl_product,
    bar            varchar(100),
    mass           numeric(14,3) NOT NULL DEFAULT 0,
    pricein        numeric(14,2) NOT NULL DEFAULT 0,
    taxpercent     numeric(5,2) NOT NULL DEFAULT 0,
    place          varchar(100),
    condition      integer REFERENCES tbl_typelist,
    dateexpiration date,
    status         integer REFERENCES tbl_typelist,
    idpricein      integer REFERENCES tbl_pricein,
    idcurrency     integer REFERENCES tbl_currency,
    createdate     timestamp NOT NULL DEFAULT localtimestamp,
    createidperson integer,
    changedate     timestamp,
    changeidperson integer,
    deldate        timestamp,
    delidperson    integer
);
CREATE INDEX tbl_incoming_doc ON tbl_incoming (idincomingmain) WHERE deldate IS NULL;

------------------------------------------------------------------------------------------
-- Mobile API bookkeeping: sessions, sign-in attempts, idempotency keys
------------------------------------------------------------------------------------------

-- token holds what the service keeps of the bearer token (its SHA-256 in hex, 64 chars).
CREATE TABLE tbl_api_session (
    idapisession   serial PRIMARY KEY,
    token          varchar(64) NOT NULL,
    idperson       integer NOT NULL REFERENCES tbl_person,
    device         varchar(200),
    appversion     varchar(50),
    lastaddress    text,
    createdate     timestamp NOT NULL DEFAULT localtimestamp,
    lastdate       timestamp NOT NULL DEFAULT localtimestamp,
    expiredate     timestamp NOT NULL,
    absolutedate   timestamp,
    createidperson integer,
    deldate        timestamp,
    delidperson    integer
);
CREATE UNIQUE INDEX tbl_api_session_token ON tbl_api_session (token);
CREATE INDEX tbl_api_session_person ON tbl_api_session (idperson) WHERE deldate IS NULL;

CREATE TABLE tbl_api_login_attempt (
    idattempt  serial PRIMARY KEY,
    login_user text,
    address    text,
    ok         boolean NOT NULL,
    reason     text,
    device     text,
    createdate timestamp NOT NULL DEFAULT localtimestamp
);
CREATE INDEX tbl_api_login_attempt_login ON tbl_api_login_attempt (login_user, createdate);
CREATE INDEX tbl_api_login_attempt_addr ON tbl_api_login_attempt (address, createdate);

CREATE TABLE tbl_api_request (
    idperson   integer NOT NULL,
    requestkey varchar(100) NOT NULL,
    method     varchar(10),
    path       text,
    begindate  timestamp NOT NULL DEFAULT localtimestamp,
    finishdate timestamp,
    status     integer,
    response   text,
    PRIMARY KEY (idperson, requestkey)
);

------------------------------------------------------------------------------------------
-- Settings and helpers
------------------------------------------------------------------------------------------

-- A setting as text; NULL when there is no row in force.
CREATE FUNCTION api_setting(p_code text) RETURNS text
LANGUAGE sql STABLE AS $$
    SELECT value FROM tbl_settingsbase
     WHERE deldate IS NULL AND code = p_code
     ORDER BY idsettingsbase LIMIT 1
$$;

-- An integer setting; a missing, blank or malformed value gives the fallback.
CREATE FUNCTION crm_setting_int(p_code text, p_default integer) RETURNS integer
LANGUAGE sql STABLE AS $$
    SELECT CASE WHEN v ~ '^\s*-?[0-9]{1,9}\s*$' THEN btrim(v)::integer ELSE p_default END
      FROM (SELECT api_setting(p_code) AS v) s
$$;

CREATE FUNCTION crm_typelist_id(p_list text, p_code text) RETURNS integer
LANGUAGE sql STABLE AS $$
    SELECT idtypelist FROM tbl_typelist
     WHERE typelistcode = p_list AND codevalue = p_code AND deldate IS NULL
     ORDER BY idtypelist LIMIT 1
$$;

-- Dates typed on the phone: ISO (2026-03-01, also with a time) or Russian (01.03.2026).
-- Anything else is refused as PostgreSQL refuses a bad date (invalid_datetime_format).
CREATE FUNCTION crm_parse_date(p_text text) RETURNS date
LANGUAGE plpgsql IMMUTABLE AS $$
DECLARE
    t text := btrim(p_text);
BEGIN
    IF t IS NULL OR t = '' THEN
        RETURN NULL;
    END IF;
    BEGIN
        IF t ~ '^[0-9]{1,2}\.[0-9]{1,2}\.[0-9]{4}$' THEN
            RETURN make_date(split_part(t, '.', 3)::integer, split_part(t, '.', 2)::integer,
                             split_part(t, '.', 1)::integer);
        END IF;
        IF t ~ '^[0-9]{4}-[0-9]{2}-[0-9]{2}([ T].*)?$' THEN
            RETURN left(t, 10)::date;
        END IF;
    EXCEPTION WHEN datetime_field_overflow OR invalid_datetime_format THEN
        RAISE EXCEPTION 'Неверная дата: "%"', p_text USING ERRCODE = 'invalid_datetime_format';
    END;
    RAISE EXCEPTION 'Неверная дата: "%" (ожидается ГГГГ-ММ-ДД или ДД.ММ.ГГГГ)', p_text
          USING ERRCODE = 'invalid_datetime_format';
END
$$;

CREATE FUNCTION crm_check_condition(p_condition integer) RETURNS integer
LANGUAGE plpgsql STABLE AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM tbl_typelist
                    WHERE idtypelist = p_condition AND typelistcode = 'TL_PRODUCT_CONDITION'
                      AND deldate IS NULL) THEN
        RAISE EXCEPTION 'Нет такого состояния товара: %', p_condition USING ERRCODE = 'foreign_key_violation';
    END IF;
    RETURN p_condition;
END
$$;

-- Locks a live document for a change of its lines; a held one is refused.
CREATE FUNCTION crm_incoming_for_change(p_iddoc integer, p_what text)
RETURNS tbl_incomingmain
LANGUAGE plpgsql AS $$
DECLARE
    doc tbl_incomingmain;
BEGIN
    SELECT * INTO doc FROM tbl_incomingmain
     WHERE idincomingmain = p_iddoc AND deldate IS NULL
       FOR UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'Документ прихода % не найден', p_iddoc;
    END IF;
    IF doc.status = crm_typelist_id('TL_STATUS_GOODS', 'TC_HELD') THEN
        RAISE EXCEPTION 'Документ проведён: %', p_what
              USING HINT = 'Снимите проведение документа ' || p_iddoc;
    END IF;
    RETURN doc;
END
$$;

CREATE FUNCTION crm_incoming_recount(p_iddoc integer) RETURNS void
LANGUAGE sql AS $$
    UPDATE tbl_incomingmain m
       SET amount = COALESCE((SELECT sum(i.mass * i.pricein) FROM tbl_incoming i
                               WHERE i.idincomingmain = m.idincomingmain
                                 AND i.deldate IS NULL), 0)
     WHERE m.idincomingmain = p_iddoc
$$;

------------------------------------------------------------------------------------------
-- Settings, sign-in and sessions
------------------------------------------------------------------------------------------

-- Locked while a login (or an address) has too many failures inside the window.
-- Failures before the login's last success do not count, and neither do the refusals
-- made because of the lock itself, so a lock ends on time even if the user keeps trying.
CREATE FUNCTION api_login_locked(p_login text, p_addr text)
RETURNS TABLE (locked boolean, retryafter integer, byfield text)
LANGUAGE plpgsql STABLE AS $$
DECLARE
    v_window     interval := make_interval(mins => crm_setting_int('API_LOGIN_LOCK_MINUTES', 15));
    v_max_login  integer := crm_setting_int('API_LOGIN_FAILS_PER_LOGIN', 5);
    v_max_addr   integer := crm_setting_int('API_LOGIN_FAILS_PER_ADDRESS', 20);
    v_until_login timestamp;
    v_until_addr  timestamp;
BEGIN
    -- The failure whose ageing out brings the count under the limit says when it ends.
    IF p_login IS NOT NULL AND v_max_login > 0 THEN
        SELECT a.createdate + v_window INTO v_until_login
          FROM tbl_api_login_attempt a
         WHERE a.login_user = p_login AND NOT a.ok
           AND a.reason IS DISTINCT FROM 'заперто'
           AND a.createdate > localtimestamp - v_window
           AND a.idattempt > COALESCE((SELECT max(s.idattempt) FROM tbl_api_login_attempt s
                                        WHERE s.login_user = p_login AND s.ok), 0)
         ORDER BY a.idattempt DESC
        OFFSET v_max_login - 1 LIMIT 1;
    END IF;
    IF p_addr IS NOT NULL AND p_addr <> '' AND v_max_addr > 0 THEN
        SELECT a.createdate + v_window INTO v_until_addr
          FROM tbl_api_login_attempt a
         WHERE a.address = p_addr AND NOT a.ok
           AND a.reason IS DISTINCT FROM 'заперто'
           AND a.createdate > localtimestamp - v_window
         ORDER BY a.idattempt DESC
        OFFSET v_max_addr - 1 LIMIT 1;
    END IF;

    IF v_until_login IS NULL AND v_until_addr IS NULL THEN
        RETURN QUERY SELECT false, 0, ''::text;
    ELSIF v_until_addr IS NULL OR v_until_login >= v_until_addr THEN
        RETURN QUERY SELECT true, GREATEST(1, ceil(extract(epoch FROM v_until_login - localtimestamp)))::integer, 'login'::text;
    ELSE
        RETURN QUERY SELECT true, GREATEST(1, ceil(extract(epoch FROM v_until_addr - localtimestamp)))::integer, 'address'::text;
    END IF;
END
$$;

CREATE FUNCTION api_login_record(p_login text, p_addr text, p_ok boolean, p_reason text, p_device text)
RETURNS integer
LANGUAGE sql AS $$
    INSERT INTO tbl_api_login_attempt (login_user, address, ok, reason, device)
    VALUES (p_login, p_addr, COALESCE(p_ok, false), p_reason, p_device)
    RETURNING idattempt
$$;

-- Closes the person's open sessions except the one with token p_keep (NULL: all of them).
CREATE FUNCTION api_sessions_revoke(p_idperson integer, p_keep text) RETURNS integer
LANGUAGE sql AS $$
    WITH closed AS (
        UPDATE tbl_api_session
           SET deldate = localtimestamp, delidperson = p_idperson
         WHERE idperson = p_idperson AND deldate IS NULL
           AND expiredate > localtimestamp
           AND (absolutedate IS NULL OR absolutedate > localtimestamp)
           AND (p_keep IS NULL OR token <> p_keep)
        RETURNING 1)
    SELECT count(*)::integer FROM closed
$$;

------------------------------------------------------------------------------------------
-- Idempotency keys: new -> begun (running) -> finished (replayed)
------------------------------------------------------------------------------------------

CREATE FUNCTION api_request_begin(p_person integer, p_key text, p_method text, p_path text)
RETURNS TABLE (result text, status integer, response text)
LANGUAGE plpgsql AS $$
DECLARE
    r tbl_api_request;
BEGIN
    -- A concurrent begin of the same key waits here for the first one and then sees it.
    INSERT INTO tbl_api_request (idperson, requestkey, method, path)
    VALUES (p_person, p_key, p_method, p_path)
    ON CONFLICT DO NOTHING;
    IF FOUND THEN
        RETURN QUERY SELECT 'new'::text, NULL::integer, NULL::text;
        RETURN;
    END IF;
    SELECT * INTO r FROM tbl_api_request q WHERE q.idperson = p_person AND q.requestkey = p_key;
    IF r.finishdate IS NULL THEN
        RETURN QUERY SELECT 'running'::text, NULL::integer, NULL::text;
    ELSE
        RETURN QUERY SELECT 'replay'::text, r.status, r.response;
    END IF;
END
$$;

CREATE FUNCTION api_request_finish(p_person integer, p_key text, p_status integer, p_response text)
RETURNS boolean
LANGUAGE sql AS $$
    WITH done AS (
        UPDATE tbl_api_request
           SET finishdate = localtimestamp, status = p_status, response = p_response
         WHERE idperson = p_person AND requestkey = p_key AND finishdate IS NULL
        RETURNING 1)
    SELECT count(*) > 0 FROM done
$$;

-- Removes keys begun more than p_minutes ago and never finished; answers how many.
-- Finished keys are forgotten after 30 days as a side job (not counted).
CREATE FUNCTION api_request_cleanup_stale(p_minutes integer) RETURNS integer
LANGUAGE plpgsql AS $$
DECLARE
    n integer;
BEGIN
    DELETE FROM tbl_api_request
     WHERE finishdate IS NULL
       AND begindate < localtimestamp - make_interval(mins => p_minutes);
    GET DIAGNOSTICS n = ROW_COUNT;
    DELETE FROM tbl_api_request WHERE finishdate < localtimestamp - interval '30 days';
    RETURN n;
END
$$;

------------------------------------------------------------------------------------------
-- Products
------------------------------------------------------------------------------------------

CREATE FUNCTION api_pricein_last(p_idproduct integer)
RETURNS TABLE (value numeric, idpricein integer)
LANGUAGE sql STABLE AS $$
    SELECT pi.value, pi.idpricein FROM tbl_pricein pi
     WHERE pi.idproduct = p_idproduct AND pi.deldate IS NULL
     ORDER BY pi.datein DESC, pi.idpricein DESC
     LIMIT 1
$$;

CREATE FUNCTION api_product_create(
    p_name text, p_fullname text, p_sn text, p_bar text, p_descr text, p_isfloat boolean,
    p_idgroup integer, p_tax double precision, p_gross double precision,
    p_massa double precision, p_marka text, p_shifr text, p_person integer)
RETURNS integer
LANGUAGE plpgsql AS $$
DECLARE
    v_id integer;
BEGIN
    IF btrim(COALESCE(p_name, '')) = '' THEN
        RAISE EXCEPTION 'Не задано наименование товара';
    END IF;
    INSERT INTO tbl_product (productname, productnamefull, serialnumber, bar, texxarakter,
                             isfloat, idgroup, taxpercent, grossweght, massa, marka, shifr,
                             createidperson)
    VALUES (p_name, COALESCE(NULLIF(btrim(p_fullname), ''), p_name), p_sn, p_bar, p_descr,
            COALESCE(p_isfloat, false), NULLIF(p_idgroup, 0), COALESCE(p_tax, 0),
            COALESCE(p_gross, 0), COALESCE(p_massa, 0), p_marka, p_shifr, p_person)
    RETURNING idproduct INTO v_id;
    RETURN v_id;
END
$$;

------------------------------------------------------------------------------------------
-- Goods receipts
------------------------------------------------------------------------------------------

-- Defaults of a scan, kept as settings (SCAN_*, DEFAULT_CURRENCY); always one row.
CREATE FUNCTION api_scan_defaults()
RETURNS TABLE (place text, condition integer, status integer, mass double precision,
               expirationdays integer, idcurrency integer, deletezeroincoming boolean)
LANGUAGE sql STABLE AS $$
    SELECT NULLIF(btrim(api_setting('SCAN_DEFAULT_PLACE')), ''),
           crm_typelist_id('TL_PRODUCT_CONDITION',
                           COALESCE(NULLIF(btrim(api_setting('SCAN_DEFAULT_CONDITION')), ''), 'TC_NEW')),
           crm_typelist_id('TL_STATUS_GOODS', 'TC_NOT_HELD'),
           CASE WHEN api_setting('SCAN_DEFAULT_MASS') ~ '^\s*[0-9]+(\.[0-9]+)?\s*$'
                THEN btrim(api_setting('SCAN_DEFAULT_MASS'))::double precision ELSE 1 END,
           crm_setting_int('SCAN_EXPIRATION_DAYS', 0),
           (SELECT c.idcurrency FROM tbl_currency c
             WHERE c.deldate IS NULL
               AND c.charcode = COALESCE(NULLIF(btrim(api_setting('DEFAULT_CURRENCY')), ''), 'RUB')
             ORDER BY c.idcurrency LIMIT 1),
           lower(btrim(COALESCE(api_setting('SCAN_DELETE_ZERO_INCOMING'), '1')))
               IN ('1', 'true', 'yes', 'да')
$$;

CREATE FUNCTION api_incoming_create(
    p_name text, p_descr text, p_dnumber text, p_status integer, p_idparent integer,
    p_idstock integer, p_idkontragent integer, p_dateregistration timestamp,
    p_dateincoming timestamp, p_amount numeric, p_color integer, p_idcurrency integer,
    p_datecurrency date, p_tltype integer, p_idorder integer, p_person integer)
RETURNS integer
LANGUAGE plpgsql AS $$
DECLARE
    v_id integer;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM tbl_stock WHERE idstock = p_idstock AND deldate IS NULL) THEN
        RAISE EXCEPTION 'Склад % не найден', p_idstock USING ERRCODE = 'foreign_key_violation';
    END IF;
    IF NOT EXISTS (SELECT 1 FROM tbl_typelist WHERE idtypelist = p_status
                      AND typelistcode = 'TL_STATUS_GOODS' AND deldate IS NULL) THEN
        RAISE EXCEPTION 'Нет такого статуса документа: %', p_status;
    END IF;
    IF p_tltype IS NOT NULL AND NOT EXISTS (
           SELECT 1 FROM tbl_typelist WHERE idtypelist = p_tltype
              AND typelistcode = 'TL_STOCK_OPERATION' AND deldate IS NULL) THEN
        RAISE EXCEPTION 'Нет такой складской операции: %', p_tltype;
    END IF;
    IF COALESCE(p_idkontragent, 0) <> 0 AND NOT EXISTS (
           SELECT 1 FROM tbl_kontragent WHERE kontragentid = p_idkontragent AND deldate IS NULL) THEN
        RAISE EXCEPTION 'Контрагент % не найден', p_idkontragent USING ERRCODE = 'foreign_key_violation';
    END IF;
    IF COALESCE(p_idcurrency, 0) <> 0 AND NOT EXISTS (
           SELECT 1 FROM tbl_currency WHERE idcurrency = p_idcurrency AND deldate IS NULL) THEN
        RAISE EXCEPTION 'Валюта % не найдена', p_idcurrency USING ERRCODE = 'foreign_key_violation';
    END IF;
    INSERT INTO tbl_incomingmain (name, description, dnumber, status, idparent, idstock,
                                  idkontragent, dateregistration, dateincoming, amount, color,
                                  idcurrency, datecurrency, tl_type, idorder, createidperson)
    VALUES (p_name, p_descr, p_dnumber, p_status, NULLIF(p_idparent, 0), p_idstock,
            NULLIF(p_idkontragent, 0), COALESCE(p_dateregistration, localtimestamp),
            COALESCE(p_dateincoming, localtimestamp), COALESCE(p_amount, 0), p_color,
            NULLIF(p_idcurrency, 0), p_datecurrency, p_tltype, NULLIF(p_idorder, 0), p_person)
    RETURNING idincomingmain INTO v_id;
    RETURN v_id;
END
$$;

-- Holding a document puts its lines on stock and records their purchase prices;
-- releasing it takes them off again.
CREATE FUNCTION api_incoming_set_status(p_id integer, p_status integer, p_person integer)
RETURNS integer
LANGUAGE plpgsql AS $$
DECLARE
    doc    tbl_incomingmain;
    v_held integer := crm_typelist_id('TL_STATUS_GOODS', 'TC_HELD');
BEGIN
    SELECT * INTO doc FROM tbl_incomingmain
     WHERE idincomingmain = p_id AND deldate IS NULL FOR UPDATE;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'Документ прихода % не найден', p_id;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM tbl_typelist WHERE idtypelist = p_status
                      AND typelistcode = 'TL_STATUS_GOODS' AND deldate IS NULL) THEN
        RAISE EXCEPTION 'Нет такого статуса документа: %', p_status;
    END IF;
    IF doc.status = p_status THEN
        RETURN doc.status;
    END IF;

    IF p_status = v_held THEN
        WITH prices AS (
            INSERT INTO tbl_pricein (idproduct, value, idcurrency, datein, idincoming)
            SELECT i.idproduct, i.pricein, COALESCE(i.idcurrency, doc.idcurrency),
                   doc.dateincoming, i.idincoming
              FROM tbl_incoming i
             WHERE i.idincomingmain = p_id AND i.deldate IS NULL
               AND i.mass > 0 AND i.pricein > 0
            RETURNING idpricein, idincoming)
        UPDATE tbl_incoming i SET idpricein = prices.idpricein
          FROM prices WHERE i.idincoming = prices.idincoming;
        INSERT INTO tbl_goods (idproduct, idstock, place, condition, mass, pricein, idcurrency, idincoming)
        SELECT i.idproduct, doc.idstock, i.place, i.condition, i.mass, i.pricein,
               COALESCE(i.idcurrency, doc.idcurrency), i.idincoming
          FROM tbl_incoming i
         WHERE i.idincomingmain = p_id AND i.deldate IS NULL AND i.mass > 0;
    ELSIF doc.status = v_held THEN
        UPDATE tbl_goods g SET deldate = localtimestamp
          FROM tbl_incoming i
         WHERE i.idincomingmain = p_id AND g.idincoming = i.idincoming AND g.deldate IS NULL;
        UPDATE tbl_pricein pi SET deldate = localtimestamp
          FROM tbl_incoming i
         WHERE i.idincomingmain = p_id AND pi.idincoming = i.idincoming AND pi.deldate IS NULL;
    END IF;

    UPDATE tbl_incomingmain
       SET status = p_status, changedate = localtimestamp, changeidperson = p_person
     WHERE idincomingmain = p_id;
    UPDATE tbl_incoming SET status = p_status
     WHERE idincomingmain = p_id AND deldate IS NULL;
    RETURN doc.status;
END
$$;

-- One scan: finds the product (by the given id, else by barcode) and adds the quantity
-- to its line of the same place and condition, opening the line when there is none.
-- A line whose quantity drops to zero or below is removed when deletezeroincoming is on.
CREATE FUNCTION api_incoming_scan(
    p_iddoc integer, p_bar text, p_idproduct integer, p_mass double precision,
    p_pricein double precision, p_place text, p_condition integer, p_dateexp text,
    p_tax double precision, p_cur integer, p_person integer)
RETURNS TABLE (result text, idincoming integer, idproduct integer, linemass double precision,
               idpricein integer, pricein numeric, deleted boolean)
LANGUAGE plpgsql AS $$
DECLARE
    doc         tbl_incomingmain;
    d           record;
    line        tbl_incoming;
    v_product   integer;
    v_count     integer;
    v_place     text;
    v_condition integer;
    v_qty       numeric;
    v_price     numeric;
    v_idpricein integer;
    v_tax       numeric;
BEGIN
    doc := crm_incoming_for_change(p_iddoc, 'сканировать в него нельзя');
    SELECT * INTO d FROM api_scan_defaults();

    IF COALESCE(p_idproduct, 0) > 0 THEN
        SELECT p.idproduct INTO v_product FROM tbl_product p
         WHERE p.idproduct = p_idproduct AND p.deldate IS NULL;
    ELSE
        SELECT min(p.idproduct), count(*) INTO v_product, v_count FROM tbl_product p
         WHERE p.bar = p_bar AND p.deldate IS NULL;
        IF v_count > 1 THEN
            RETURN QUERY SELECT 'ambiguous_bar'::text, NULL::integer, NULL::integer,
                                NULL::double precision, NULL::integer, NULL::numeric, false;
            RETURN;
        END IF;
    END IF;
    IF v_product IS NULL THEN
        RETURN QUERY SELECT 'product_not_found'::text, NULL::integer, NULL::integer,
                            NULL::double precision, NULL::integer, NULL::numeric, false;
        RETURN;
    END IF;

    IF p_pricein < 0 THEN
        RAISE EXCEPTION 'Цена не может быть отрицательной: %', p_pricein
              USING ERRCODE = 'numeric_value_out_of_range';
    END IF;
    v_place := NULLIF(btrim(COALESCE(p_place, d.place)), '');
    v_condition := CASE WHEN COALESCE(p_condition, 0) > 0 THEN crm_check_condition(p_condition)
                        ELSE d.condition END;
    v_qty := COALESCE(p_mass, d.mass);

    SELECT * INTO line FROM tbl_incoming i
     WHERE i.idincomingmain = p_iddoc AND i.idproduct = v_product AND i.deldate IS NULL
       AND i.place IS NOT DISTINCT FROM v_place
       AND i.condition IS NOT DISTINCT FROM v_condition
     ORDER BY i.idincoming LIMIT 1;

    IF FOUND THEN
        v_qty := line.mass + v_qty;
        IF v_qty <= 0 AND d.deletezeroincoming THEN
            UPDATE tbl_incoming i SET deldate = localtimestamp, delidperson = p_person
             WHERE i.idincoming = line.idincoming;
            PERFORM crm_incoming_recount(p_iddoc);
            RETURN QUERY SELECT 'ok'::text, line.idincoming, v_product, 0::double precision,
                                line.idpricein, line.pricein, true;
            RETURN;
        END IF;
        UPDATE tbl_incoming i
           SET mass = v_qty,
               pricein = COALESCE(p_pricein::numeric, i.pricein),
               idpricein = CASE WHEN p_pricein IS NULL THEN i.idpricein END,
               taxpercent = COALESCE(p_tax::numeric, i.taxpercent),
               dateexpiration = COALESCE(crm_parse_date(p_dateexp), i.dateexpiration),
               idcurrency = COALESCE(NULLIF(p_cur, 0), i.idcurrency),
               changedate = localtimestamp, changeidperson = p_person
         WHERE i.idincoming = line.idincoming
        RETURNING * INTO line;
    ELSE
        IF v_qty <= 0 AND d.deletezeroincoming THEN
            -- nothing to take the quantity from: no line is opened
            RETURN QUERY SELECT 'ok'::text, NULL::integer, v_product, 0::double precision,
                                NULL::integer, NULL::numeric, true;
            RETURN;
        END IF;
        IF p_pricein IS NULL THEN
            SELECT l.value, l.idpricein INTO v_price, v_idpricein FROM api_pricein_last(v_product) l;
        ELSE
            v_price := p_pricein;
        END IF;
        SELECT COALESCE(p_tax::numeric, p.taxpercent, 0) INTO v_tax
          FROM tbl_product p WHERE p.idproduct = v_product;
        INSERT INTO tbl_incoming (idincomingmain, idproduct, bar, mass, pricein, taxpercent,
                                  place, condition, dateexpiration, status, idpricein,
                                  idcurrency, createidperson)
        VALUES (p_iddoc, v_product,
                COALESCE(NULLIF(p_bar, ''), (SELECT p.bar FROM tbl_product p WHERE p.idproduct = v_product)),
                v_qty, COALESCE(v_price, 0), v_tax, v_place, v_condition,
                COALESCE(crm_parse_date(p_dateexp),
                         CASE WHEN d.expirationdays > 0 THEN current_date + d.expirationdays END),
                doc.status, v_idpricein, COALESCE(NULLIF(p_cur, 0), doc.idcurrency), p_person)
        RETURNING * INTO line;
    END IF;

    PERFORM crm_incoming_recount(p_iddoc);
    RETURN QUERY SELECT 'ok'::text, line.idincoming, v_product, line.mass::double precision,
                        line.idpricein, line.pricein, false;
END
$$;

-- Corrects a line; a NULL argument keeps the value. An empty place or date clears it.
CREATE FUNCTION api_incoming_update_line(
    p_id integer, p_mass double precision, p_pricein double precision, p_place text,
    p_condition integer, p_dateexp text, p_tax double precision, p_person integer)
RETURNS TABLE (idincoming integer, mass double precision, deleted boolean)
LANGUAGE plpgsql AS $$
DECLARE
    line tbl_incoming;
    d    record;
BEGIN
    SELECT * INTO line FROM tbl_incoming i WHERE i.idincoming = p_id AND i.deldate IS NULL;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'Строка прихода % не найдена', p_id;
    END IF;
    PERFORM crm_incoming_for_change(line.idincomingmain, 'правка строк невозможна');
    SELECT * INTO d FROM api_scan_defaults();

    IF p_pricein < 0 THEN
        RAISE EXCEPTION 'Цена не может быть отрицательной: %', p_pricein
              USING ERRCODE = 'numeric_value_out_of_range';
    END IF;
    IF p_mass IS NOT NULL AND p_mass <= 0 AND d.deletezeroincoming THEN
        UPDATE tbl_incoming i SET deldate = localtimestamp, delidperson = p_person
         WHERE i.idincoming = p_id;
        PERFORM crm_incoming_recount(line.idincomingmain);
        RETURN QUERY SELECT p_id, 0::double precision, true;
        RETURN;
    END IF;

    UPDATE tbl_incoming i
       SET mass = COALESCE(p_mass::numeric, i.mass),
           pricein = COALESCE(p_pricein::numeric, i.pricein),
           idpricein = CASE WHEN p_pricein IS NULL THEN i.idpricein END,
           place = CASE WHEN p_place IS NULL THEN i.place ELSE NULLIF(btrim(p_place), '') END,
           condition = CASE WHEN COALESCE(p_condition, 0) > 0 THEN crm_check_condition(p_condition)
                            ELSE i.condition END,
           dateexpiration = CASE WHEN p_dateexp IS NULL THEN i.dateexpiration
                                 ELSE crm_parse_date(p_dateexp) END,
           taxpercent = COALESCE(p_tax::numeric, i.taxpercent),
           changedate = localtimestamp, changeidperson = p_person
     WHERE i.idincoming = p_id
    RETURNING * INTO line;
    PERFORM crm_incoming_recount(line.idincomingmain);
    RETURN QUERY SELECT line.idincoming, line.mass::double precision, false;
END
$$;

CREATE FUNCTION api_incoming_del_line(p_id integer, p_person integer) RETURNS boolean
LANGUAGE plpgsql AS $$
DECLARE
    v_doc integer;
BEGIN
    SELECT i.idincomingmain INTO v_doc FROM tbl_incoming i
     WHERE i.idincoming = p_id AND i.deldate IS NULL;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'Строка прихода % не найдена', p_id;
    END IF;
    PERFORM crm_incoming_for_change(v_doc, 'удалять строки нельзя');
    UPDATE tbl_incoming SET deldate = localtimestamp, delidperson = p_person
     WHERE idincoming = p_id;
    PERFORM crm_incoming_recount(v_doc);
    RETURN true;
END
$$;

------------------------------------------------------------------------------------------
-- Parts that fit a vehicle
------------------------------------------------------------------------------------------

-- Parts fitting the modification (in the given production year, 0 = any), and with
-- p_analogs also their interchangeable parts (isanalog, analogof = the part they replace).
CREATE FUNCTION api_parts_by_vehicle(p_idmod integer, p_analogs boolean, p_year integer)
RETURNS TABLE (idproduct integer, productname text, marka text, shifr text, bar text,
               qty numeric, lastpricein numeric, isanalog boolean, analogof integer, note text)
LANGUAGE sql STABLE AS $$
    WITH direct AS (
        SELECT a.idproduct, min(a.note) AS note
          FROM tbl_vehicle_applicability a
         WHERE a.idvehiclemodification = p_idmod AND a.deldate IS NULL
           AND (COALESCE(p_year, 0) <= 0
                OR ((a.yearfrom IS NULL OR a.yearfrom <= p_year)
                    AND (a.yearto IS NULL OR a.yearto >= p_year)))
         GROUP BY a.idproduct),
    pairs AS (
        SELECT x.idproduct AS one, x.idanalog AS other FROM tbl_product_analog x WHERE x.deldate IS NULL
        UNION
        SELECT x.idanalog, x.idproduct FROM tbl_product_analog x WHERE x.deldate IS NULL),
    analog AS (
        SELECT pr.other AS idproduct, min(pr.one) AS analogof
          FROM pairs pr JOIN direct dr ON dr.idproduct = pr.one
         WHERE COALESCE(p_analogs, true)
           AND pr.other NOT IN (SELECT dd.idproduct FROM direct dd)
         GROUP BY pr.other),
    fits AS (
        SELECT dr.idproduct, false AS isanalog, NULL::integer AS analogof, dr.note FROM direct dr
        UNION ALL
        SELECT an.idproduct, true, an.analogof, NULL::text FROM analog an)
    SELECT p.idproduct, p.productname, p.marka, p.shifr::text, p.bar::text,
           COALESCE((SELECT sum(g.mass) FROM tbl_goods g
                      WHERE g.idproduct = p.idproduct AND g.deldate IS NULL), 0),
           (SELECT l.value FROM api_pricein_last(p.idproduct) l),
           f.isanalog, f.analogof, f.note
      FROM fits f JOIN tbl_product p ON p.idproduct = f.idproduct AND p.deldate IS NULL
     ORDER BY f.isanalog, p.productname, p.idproduct
$$;

------------------------------------------------------------------------------------------
-- Shop contract: shop.api(method, path, query, body) -> jsonb
-- Success: {"ok":true, ...}; failure: {"ok":false,"status":<4xx>,"error":"<text>"}.
------------------------------------------------------------------------------------------

CREATE SCHEMA shop;

CREATE TABLE shop.tbl_sale (
    idsale     serial PRIMARY KEY,
    saledate   timestamp NOT NULL DEFAULT localtimestamp,
    idstock    integer NOT NULL REFERENCES tbl_stock,
    customer   text,
    amount     numeric(16,2) NOT NULL DEFAULT 0,
    idcurrency integer REFERENCES tbl_currency,
    deldate    timestamp
);

CREATE TABLE shop.tbl_sale_line (
    idsaleline serial PRIMARY KEY,
    idsale     integer NOT NULL REFERENCES shop.tbl_sale,
    idproduct  integer NOT NULL REFERENCES tbl_product,
    qty        numeric(14,3) NOT NULL,
    price      numeric(14,2) NOT NULL,
    deldate    timestamp
);

CREATE FUNCTION shop.fail(p_status integer, p_error text) RETURNS jsonb
LANGUAGE sql IMMUTABLE AS $$
    SELECT jsonb_build_object('ok', false, 'status', p_status, 'error', p_error)
$$;

-- A number out of a JSON value or a query string; NULL when it is not one.
CREATE FUNCTION shop.num(p_text text) RETURNS numeric
LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE WHEN btrim(p_text) ~ '^-?[0-9]{1,12}([.,][0-9]{1,6})?$'
                THEN replace(btrim(p_text), ',', '.')::numeric END
$$;

-- An id out of a JSON value or a path segment; NULL when it is not a whole number.
CREATE FUNCTION shop.id(p_text text) RETURNS integer
LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE WHEN btrim(p_text) ~ '^[0-9]{1,9}$' THEN btrim(p_text)::integer END
$$;

CREATE FUNCTION shop.product_json(p_id integer) RETURNS jsonb
LANGUAGE sql STABLE AS $$
    SELECT jsonb_build_object(
               'idproduct', p.idproduct, 'productname', p.productname, 'bar', p.bar,
               'marka', p.marka, 'shifr', p.shifr,
               'qty', COALESCE((SELECT sum(g.mass) FROM public.tbl_goods g
                                 WHERE g.idproduct = p.idproduct AND g.deldate IS NULL), 0),
               'price', (SELECT l.value FROM public.api_pricein_last(p.idproduct) l))
      FROM public.tbl_product p
     WHERE p.idproduct = p_id AND p.deldate IS NULL
$$;

CREATE FUNCTION shop.sale_json(p_id integer) RETURNS jsonb
LANGUAGE sql STABLE AS $$
    SELECT jsonb_build_object(
               'idsale', s.idsale, 'saledate', to_char(s.saledate, 'YYYY-MM-DD"T"HH24:MI:SS'),
               'idstock', s.idstock, 'customer', s.customer, 'amount', s.amount,
               'items', COALESCE((SELECT jsonb_agg(jsonb_build_object(
                                          'idproduct', l.idproduct, 'qty', l.qty, 'price', l.price)
                                          ORDER BY l.idsaleline)
                                    FROM shop.tbl_sale_line l
                                   WHERE l.idsale = s.idsale AND l.deldate IS NULL), '[]'))
      FROM shop.tbl_sale s
     WHERE s.idsale = p_id AND s.deldate IS NULL
$$;

-- A sale takes the goods off the stock, from the biggest remainders first.
CREATE FUNCTION shop.sale_create(p_body jsonb) RETURNS jsonb
LANGUAGE plpgsql AS $$
DECLARE
    v_stock  integer;
    v_sale   integer;
    v_line   integer;
    v_total  numeric := 0;
    it       jsonb;
    v_prod   integer;
    v_qty    numeric;
    v_price  numeric;
    v_left   numeric;
    v_have   numeric;
    v_name   text;
    g        record;
BEGIN
    IF jsonb_typeof(p_body -> 'items') IS DISTINCT FROM 'array'
       OR jsonb_array_length(p_body -> 'items') = 0 THEN
        RETURN shop.fail(400, 'нужен непустой список items');
    END IF;
    IF p_body ? 'idstock' THEN
        v_stock := shop.id(p_body ->> 'idstock');
    ELSE
        SELECT min(s.idstock) INTO v_stock FROM public.tbl_stock s WHERE s.deldate IS NULL;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM public.tbl_stock s WHERE s.idstock = v_stock AND s.deldate IS NULL) THEN
        RETURN shop.fail(400, 'нет такого склада: ' || COALESCE(p_body ->> 'idstock', ''));
    END IF;

    INSERT INTO shop.tbl_sale (idstock, customer, idcurrency)
    VALUES (v_stock, p_body ->> 'customer', (SELECT d.idcurrency FROM public.api_scan_defaults() d))
    RETURNING idsale INTO v_sale;

    FOR it IN SELECT value FROM jsonb_array_elements(p_body -> 'items') LOOP
        v_prod := shop.id(it ->> 'idproduct');
        v_qty := shop.num(it ->> 'qty');
        SELECT p.productname INTO v_name FROM public.tbl_product p
         WHERE p.idproduct = v_prod AND p.deldate IS NULL;
        IF v_name IS NULL THEN
            RAISE EXCEPTION USING ERRCODE = 'SH404', MESSAGE = 'нет такого товара: ' || COALESCE(it ->> 'idproduct', '');
        END IF;
        IF v_qty IS NULL OR v_qty <= 0 THEN
            RAISE EXCEPTION USING ERRCODE = 'SH400', MESSAGE = 'количество должно быть больше нуля: ' || v_name;
        END IF;
        v_price := COALESCE(shop.num(it ->> 'price'),
                            (SELECT l.value FROM public.api_pricein_last(v_prod) l), 0);
        IF v_price < 0 THEN
            RAISE EXCEPTION USING ERRCODE = 'SH400', MESSAGE = 'цена не может быть отрицательной: ' || v_name;
        END IF;
        SELECT COALESCE(sum(st.qty), 0) INTO v_have FROM public.vw_api_stock st
         WHERE st.idproduct = v_prod AND st.idstock = v_stock AND st.qty > 0;
        IF v_have < v_qty THEN
            RAISE EXCEPTION USING ERRCODE = 'SH409',
                  MESSAGE = format('недостаточно товара «%s»: есть %s, нужно %s', v_name, v_have, v_qty);
        END IF;

        INSERT INTO shop.tbl_sale_line (idsale, idproduct, qty, price)
        VALUES (v_sale, v_prod, v_qty, v_price) RETURNING idsaleline INTO v_line;
        v_left := v_qty;
        FOR g IN SELECT st.place, st.condition, st.qty FROM public.vw_api_stock st
                  WHERE st.idproduct = v_prod AND st.idstock = v_stock AND st.qty > 0
                  ORDER BY st.qty DESC, st.place NULLS FIRST LOOP
            EXIT WHEN v_left <= 0;
            INSERT INTO public.tbl_goods (idproduct, idstock, place, condition, mass, idsaleline)
            VALUES (v_prod, v_stock, g.place, g.condition, -LEAST(v_left, g.qty), v_line);
            v_left := v_left - LEAST(v_left, g.qty);
        END LOOP;
        v_total := v_total + v_qty * v_price;
    END LOOP;

    UPDATE shop.tbl_sale SET amount = v_total WHERE idsale = v_sale;
    RETURN jsonb_build_object('ok', true, 'idsale', v_sale, 'total', v_total,
                              'sale', shop.sale_json(v_sale));
EXCEPTION
    -- refusals raised above undo the partial sale and become the failure reply
    WHEN SQLSTATE 'SH400' THEN RETURN shop.fail(400, SQLERRM);
    WHEN SQLSTATE 'SH404' THEN RETURN shop.fail(404, SQLERRM);
    WHEN SQLSTATE 'SH409' THEN RETURN shop.fail(409, SQLERRM);
END
$$;

-- Operations: GET ping; GET products[?search=&limit=]; GET products/{id};
-- GET sales[?days=&limit=]; GET sales/{id}; POST sales {"idstock","customer","items":[
-- {"idproduct","qty","price"}]}. Anything else is a failure reply, never an exception.
CREATE FUNCTION shop.api(p_method text, p_path text, p_query jsonb, p_body jsonb)
RETURNS jsonb
LANGUAGE plpgsql
SET search_path = shop, public, pg_temp
AS $$
DECLARE
    seg     text[] := string_to_array(btrim(COALESCE(p_path, ''), '/'), '/');
    n       integer;
    q       jsonb := COALESCE(p_query, '{}'::jsonb);
    v_limit numeric;
    v_days  numeric;
    v_id    integer;
    v_text  text;
    r       jsonb;
BEGIN
    n := COALESCE(array_length(seg, 1), 0);
    IF n = 0 OR seg[1] = '' THEN
        RETURN shop.fail(404, 'не указана точка контракта');
    END IF;
    IF COALESCE(p_method, '') NOT IN ('GET', 'POST') THEN
        RETURN shop.fail(405, 'метод не поддерживается: ' || COALESCE(p_method, ''));
    END IF;
    IF jsonb_typeof(q) <> 'object' OR jsonb_typeof(COALESCE(p_body, '{}'::jsonb)) <> 'object' THEN
        RETURN shop.fail(400, 'query и body должны быть объектами JSON');
    END IF;

    IF seg[1] = 'ping' AND n = 1 THEN
        RETURN jsonb_build_object('ok', true, 'pong', true, 'method', p_method,
                                  'time', to_char(localtimestamp, 'YYYY-MM-DD"T"HH24:MI:SS'),
                                  'query', q);
    END IF;

    -- Test point for the callers' reply handling: answers the query value "reply" read as
    -- JSON, whatever it is; without it, no reply at all.
    IF seg[1] = 'echo' AND n = 1 THEN
        RETURN (q ->> 'reply')::jsonb;
    END IF;

    IF seg[1] = 'products' AND n <= 2 THEN
        IF p_method <> 'GET' THEN
            RETURN shop.fail(405, 'товары только читаются (GET)');
        END IF;
        IF n = 2 THEN
            v_id := shop.id(seg[2]);
            IF v_id IS NULL THEN
                RETURN shop.fail(400, 'номер товара должен быть целым: ' || seg[2]);
            END IF;
            r := shop.product_json(v_id);
            IF r IS NULL THEN
                RETURN shop.fail(404, 'товар не найден: ' || seg[2]);
            END IF;
            RETURN jsonb_build_object('ok', true, 'product', r);
        END IF;
        v_limit := CASE WHEN q ? 'limit' THEN shop.num(q ->> 'limit') ELSE 50 END;
        IF v_limit IS NULL OR v_limit < 1 OR v_limit > 500 OR v_limit <> trunc(v_limit) THEN
            RETURN shop.fail(400, 'limit должен быть целым от 1 до 500');
        END IF;
        -- ILIKE's work grows with the pattern: a name or a part number is far shorter
        IF length(COALESCE(btrim(q ->> 'search'), '')) > 200 THEN
            RETURN shop.fail(400, 'строка поиска длиннее 200 символов');
        END IF;
        v_text := '%' || COALESCE(btrim(q ->> 'search'), '') || '%';
        SELECT COALESCE(jsonb_agg(shop.product_json(x.idproduct) ORDER BY x.productname, x.idproduct), '[]')
          INTO r
          FROM (SELECT p.idproduct, p.productname FROM tbl_product p
                 WHERE p.deldate IS NULL
                   AND (p.productname ILIKE v_text OR COALESCE(p.bar, '') ILIKE v_text
                        OR COALESCE(p.shifr, '') ILIKE v_text OR COALESCE(p.marka, '') ILIKE v_text)
                 ORDER BY p.productname, p.idproduct
                 LIMIT v_limit) x;
        RETURN jsonb_build_object('ok', true, 'items', r);
    END IF;

    IF seg[1] = 'sales' AND n = 1 AND p_method = 'POST' THEN
        RETURN shop.sale_create(COALESCE(p_body, '{}'::jsonb));
    END IF;

    IF seg[1] = 'sales' AND n <= 2 THEN
        IF p_method <> 'GET' THEN
            RETURN shop.fail(405, 'продажу можно только прочитать (GET)');
        END IF;
        IF n = 2 THEN
            v_id := shop.id(seg[2]);
            IF v_id IS NULL THEN
                RETURN shop.fail(400, 'номер продажи должен быть целым: ' || seg[2]);
            END IF;
            r := shop.sale_json(v_id);
            IF r IS NULL THEN
                RETURN shop.fail(404, 'продажа не найдена: ' || seg[2]);
            END IF;
            RETURN jsonb_build_object('ok', true, 'sale', r);
        END IF;
        v_days := CASE WHEN q ? 'days' THEN shop.num(q ->> 'days') ELSE 30 END;
        v_limit := CASE WHEN q ? 'limit' THEN shop.num(q ->> 'limit') ELSE 50 END;
        IF v_limit IS NULL OR v_limit < 1 OR v_limit > 500 OR v_limit <> trunc(v_limit)
           OR v_days IS NULL OR v_days < 0 OR v_days > 100000 THEN
            RETURN shop.fail(400, 'days от 0, limit целый от 1 до 500');
        END IF;
        SELECT COALESCE(jsonb_agg(shop.sale_json(x.idsale) ORDER BY x.saledate DESC, x.idsale DESC), '[]')
          INTO r
          FROM (SELECT s.idsale, s.saledate FROM tbl_sale s
                 WHERE s.deldate IS NULL
                   AND s.saledate >= localtimestamp - v_days * interval '1 day'
                 ORDER BY s.saledate DESC, s.idsale DESC
                 LIMIT v_limit) x;
        RETURN jsonb_build_object('ok', true, 'items', r);
    END IF;

    RETURN shop.fail(404, 'нет такой точки контракта: ' || p_path);
END
$$;
