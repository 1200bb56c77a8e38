-- Lock-out rules of api_login_locked, fed through api_login_record.
\ir _lib.sql

-- Five failures of one login inside 15 minutes lock it (from any address).
SELECT api_login_record('petrov', '192.0.2.' || g, false, 'неверный пароль', 'Pixel') FROM generate_series(1, 4) g;
SELECT chk.eq((SELECT locked FROM api_login_locked('petrov', '198.51.100.1')), false, 'four failures');
SELECT api_login_record('petrov', '192.0.2.5', false, 'неверный пароль', 'Pixel');
SELECT chk.eq((SELECT (locked, byfield) FROM api_login_locked('petrov', '198.51.100.1')), (true, 'login'::text), 'fifth failure locks');
SELECT chk.ok((SELECT retryafter BETWEEN 899 AND 900 FROM api_login_locked('petrov', '198.51.100.1')), 'whole window to wait');
SELECT chk.eq((SELECT locked FROM api_login_locked('ivanova', '198.51.100.1')), false, 'other logins unaffected');

-- Refusals made because of the lock do not prolong it; the wait shrinks with time.
SELECT api_login_record('petrov', '192.0.2.9', false, 'заперто', 'Pixel') FROM generate_series(1, 3);
UPDATE tbl_api_login_attempt SET createdate = createdate - interval '10 minutes';
SELECT chk.ok((SELECT retryafter BETWEEN 299 AND 300 FROM api_login_locked('petrov', NULL)), 'five minutes left');
UPDATE tbl_api_login_attempt SET createdate = createdate - interval '5 minutes 1 second';
SELECT chk.eq((SELECT (locked, retryafter) FROM api_login_locked('petrov', NULL)), (false, 0), 'lock over');

-- A successful sign-in wipes the login's earlier failures.
SELECT api_login_record('ivanova', '203.0.113.1', false, 'неверный пароль', '') FROM generate_series(1, 4);
SELECT api_login_record('ivanova', '203.0.113.1', true, '', '');
SELECT api_login_record('ivanova', '203.0.113.1', false, 'неверный пароль', '');
SELECT chk.eq((SELECT locked FROM api_login_locked('ivanova', '203.0.113.2')), false, 'success resets');

-- Twenty failures from one address lock the address for every login.
SELECT api_login_record('user' || g, '203.0.113.7', false, 'неверный пароль', '') FROM generate_series(1, 20) g;
SELECT chk.eq((SELECT (locked, byfield) FROM api_login_locked('sidorov', '203.0.113.7')), (true, 'address'::text), 'address locked');
SELECT chk.eq((SELECT locked FROM api_login_locked('sidorov', '203.0.113.8')), false, 'other address free');

-- The limits are settings.
UPDATE tbl_settingsbase SET value = '2' WHERE code = 'API_LOGIN_FAILS_PER_LOGIN';
SELECT api_login_record('sidorov', NULL, false, 'короткий пароль', '') FROM generate_series(1, 2);
SELECT chk.eq((SELECT (locked, byfield) FROM api_login_locked('sidorov', NULL)), (true, 'login'::text), 'limit from settings');
