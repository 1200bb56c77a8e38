-- shop.api: operations and the failure shape {"ok":false,"status":N,"error":"..."}.
\ir _lib.sql

SELECT chk.eq(shop.api('GET', 'ping', '{}', '{}') -> 'ok', 'true'::jsonb, 'ping');
SELECT chk.eq(jsonb_array_length(shop.api('GET', 'products', '{"search":"свеча"}', '{}') -> 'items'), 2, 'product search');
SELECT chk.eq(shop.api('GET', 'products/4', '{}', '{}') #>> '{product,qty}', '50.000', 'product with stock');

SELECT chk.eq((r ->> 'ok', (r ->> 'status')::integer, r ? 'error'), ('false'::text, status, true), method || ' ' || path)
  FROM (VALUES ('GET',    'nowhere',      '{}'::jsonb, 404),
               ('GET',    '',             '{}',        404),
               ('DELETE', 'ping',         '{}',        405),
               ('POST',   'products',     '{}',        405),
               ('GET',    'products/abc', '{}',        400),
               ('GET',    'products/1.5', '{}',        400),
               ('GET',    'products/11',  '{}',        404),
               ('POST',   'sales',        '{}',        400),
               ('POST',   'sales',        '{"items":[{"idproduct":999,"qty":1}]}', 404),
               ('POST',   'sales',        '{"items":[{"idproduct":4,"qty":0}]}', 400),
               ('POST',   'sales',        '{"idstock":1,"items":[{"idproduct":4,"qty":51}]}', 409)
       ) v(method, path, body, status),
       LATERAL (SELECT shop.api(v.method, v.path, '{}', v.body) AS r) x;
SELECT chk.eq((SELECT count(*) FROM shop.tbl_sale), 0::bigint, 'refused sales leave nothing');

-- A sale takes the goods off the stock.
CREATE TEMP TABLE sale AS
SELECT shop.api('POST', 'sales', '{}', '{"idstock":1,"customer":"Розница","items":[{"idproduct":4,"qty":3,"price":300},{"idproduct":5,"qty":"2"}]}') AS r;
SELECT chk.eq((SELECT (r ->> 'ok', (r ->> 'total')::numeric) FROM sale), ('true'::text, 1380::numeric), 'sale total');
SELECT chk.eq((SELECT array_agg(qty ORDER BY idproduct) FROM vw_api_stock WHERE idproduct IN (4, 5)), ARRAY[47, 28]::numeric[], 'stock after sale');
SELECT chk.eq(shop.api('GET', 'sales/' || (SELECT r ->> 'idsale' FROM sale), '{}', '{}') #>> '{sale,customer}', 'Розница', 'sale read back');
SELECT chk.eq(jsonb_array_length(shop.api('GET', 'sales', '{"days":"1"}', '{}') -> 'items'), 1, 'sales list');
SELECT chk.eq(shop.api('GET', 'products', '{"limit":"abc"}', '{}') ->> 'status', '400', 'bad limit');
SELECT chk.eq(shop.api('GET', 'products', jsonb_build_object('search', repeat('ж', 201)), '{}') ->> 'status', '400', 'search too long');
SELECT chk.eq(shop.api('GET', 'products', jsonb_build_object('search', repeat('ж', 200)), '{}') ->> 'ok', 'true', 'search of 200 characters');

-- The echo point answers whatever JSON it is given, or nothing.
SELECT chk.eq(shop.api('GET', 'echo', '{"reply":"[1,2]"}', '{}'), '[1,2]'::jsonb, 'echo array');
SELECT chk.eq(shop.api('POST', 'echo', '{"reply":"{\"ok\":\"FALSE\",\"status\":\"404\"}"}', '{}') ->> 'ok', 'FALSE', 'echo object');
SELECT chk.ok(shop.api('GET', 'echo', '{}', '{}') IS NULL, 'echo without reply');
