-- Idempotency keys: new -> running -> finished -> replay, per person; stale clean-up.
\ir _lib.sql

SELECT chk.eq((SELECT result FROM api_request_begin(1, 'k1', 'POST', '/api/v1/incoming')), 'new', 'first begin');
SELECT chk.eq((SELECT (result, status, response) FROM api_request_begin(1, 'k1', 'POST', '/api/v1/incoming')),
              ('running'::text, NULL::integer, NULL::text), 'repeat while running');
SELECT chk.eq((SELECT result FROM api_request_begin(2, 'k1', 'POST', '/api/v1/incoming')), 'new', 'keys are per person');

SELECT chk.eq(api_request_finish(1, 'k1', 404, '{"error":{"code":"not_found","message":"нет"}}'), true, 'finish');
SELECT chk.eq((SELECT (result, status, response) FROM api_request_begin(1, 'k1', 'POST', '/api/v1/incoming')),
              ('replay'::text, 404, '{"error":{"code":"not_found","message":"нет"}}'::text), 'replay of the stored answer');
SELECT chk.eq(api_request_finish(1, 'k1', 200, '{}'), false, 'a stored answer stays');
SELECT chk.eq(api_request_finish(1, 'never-begun', 200, '{}'), false, 'finish of an unknown key');

-- Begun more than 5 minutes ago and unfinished: stale. Finished or younger keys stay.
SELECT api_request_begin(1, 'k2', 'PATCH', '/api/v1/incoming/lines/1');
UPDATE tbl_api_request SET begindate = begindate - interval '6 minutes' WHERE requestkey IN ('k1', 'k2') AND idperson = 1;
SELECT chk.eq(api_request_cleanup_stale(5), 1, 'one stale key');
SELECT chk.eq((SELECT result FROM api_request_begin(1, 'k2', 'PATCH', '/x')), 'new', 'a cleaned key starts anew');
SELECT chk.eq((SELECT result FROM api_request_begin(2, 'k1', 'POST', '/x')), 'running', 'young key kept');
SELECT chk.eq((SELECT result FROM api_request_begin(1, 'k1', 'POST', '/x')), 'replay', 'finished key kept');
