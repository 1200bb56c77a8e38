-- Demo content of the CRM stand-in. Logins and passwords are listed in README.md.
-- Reference rows get fixed ids so that tests and the demo can name them; the receipts are
-- made through the same functions the service calls, so stock and prices agree with them.

SET client_min_messages = warning;

INSERT INTO tbl_settingsbase (idsettingsbase, code, value, description, deldate) VALUES
 (1,  'EAN_API_BASE_URL', 'http://127.0.0.1:3999', 'старый адрес сервиса EAN', localtimestamp - interval '1 year'),
 (2,  'EAN_API_BASE_URL', 'http://127.0.0.1:3001', 'адрес сервиса поиска по штрих-коду', NULL),
 (3,  'EAN_API_KEY', '', 'ключ сервиса EAN (X-API-Key), пусто — без ключа', NULL),
 (4,  'API_TOKEN_MAX_DAYS', '30', 'наибольший срок сеанса мобильного приложения, дней', NULL),
 (5,  'API_LOGIN_FAILS_PER_LOGIN', '5', 'неудачных входов на логин до блокировки', NULL),
 (6,  'API_LOGIN_FAILS_PER_ADDRESS', '20', 'неудачных входов с одного адреса до блокировки', NULL),
 (7,  'API_LOGIN_LOCK_MINUTES', '15', 'окно подсчёта неудачных входов, минут', NULL),
 (8,  'SCAN_DEFAULT_PLACE', '', 'место хранения для новой строки прихода', NULL),
 (9,  'SCAN_DEFAULT_CONDITION', 'TC_NEW', 'состояние товара по умолчанию (код TL_PRODUCT_CONDITION)', NULL),
 (10, 'SCAN_DEFAULT_MASS', '1', 'количество одного скана', NULL),
 (11, 'SCAN_EXPIRATION_DAYS', '0', 'срок годности новой строки, дней (0 — не задаётся)', NULL),
 (12, 'SCAN_DELETE_ZERO_INCOMING', '1', 'строка с нулевым количеством удаляется (1/0)', NULL),
 (13, 'DEFAULT_CURRENCY', 'RUB', 'валюта по умолчанию (charcode)', NULL);

-- petrov's password is kept as a PBKDF2 hash, ivanova's and sidorov's in plain text
-- (not yet converted); kuznetsova is deleted, sidorov is switched off.
INSERT INTO tbl_person (idperson, fio, login_user, password_user, active, deldate, delidperson) VALUES
 (1, 'Иванова Мария Петровна', 'ivanova', 'sklad2024', true, NULL, NULL),
 (2, 'Петров Олег Игоревич', 'petrov',
     'pbkdf2_sha256$100000$dmFyZG9rLWRlbW8tc2FsdA==$sFRyWkuwBSd0qtueDFBLsrKpwVamv6zgi6jXdPMNWhU=',
     true, NULL, NULL),
 (3, 'Сидоров Антон Викторович', 'sidorov', 'sidorov2024', false, NULL, NULL),
 (4, 'Кузнецова Елена Сергеевна', 'kuznetsova', 'kuznetsova2024', true,
     localtimestamp - interval '90 days', 1);

INSERT INTO tbl_typelist (idtypelist, typelistcode, codevalue, name, sortorder, retired, deldate) VALUES
 (1,  'TL_STATUS_GOODS', 'TC_NOT_HELD', 'Не проведён', 10, false, NULL),
 (2,  'TL_STATUS_GOODS', 'TC_HELD', 'Проведён', 20, false, NULL),
 (3,  'TL_STOCK_OPERATION', 'TC_INCOMING', 'Приход от поставщика', 10, false, NULL),
 (4,  'TL_STOCK_OPERATION', 'TC_RETURN', 'Возврат от покупателя', 20, NULL, NULL),
 (5,  'TL_STOCK_OPERATION', 'TC_SURPLUS', 'Оприходование излишков', 30, false, NULL),
 (6,  'TL_PRODUCT_CONDITION', 'TC_NEW', 'Новый', 10, false, NULL),
 (7,  'TL_PRODUCT_CONDITION', 'TC_USED', 'Б/у', 20, false, NULL),
 (8,  'TL_PRODUCT_CONDITION', 'TC_DAMAGED', 'Повреждена упаковка', 30, false, NULL),
 (9,  'TL_PRODUCT_CONDITION', 'TC_REFURB', 'Восстановленный', 40, true, NULL),
 (10, 'TL_STOCK_OPERATION', 'TC_TRANSFER', 'Перемещение', 40, false, localtimestamp - interval '1 year');

INSERT INTO tbl_currency (idcurrency, name, charcode, numcode, sign, deldate) VALUES
 (1, 'Российский рубль', 'RUB', '643', '₽', NULL),
 (2, 'Доллар США', 'USD', '840', '$', NULL),
 (3, 'Евро', 'EUR', '978', '€', NULL),
 (4, 'Белорусский рубль', 'BYN', '933', 'Br', localtimestamp - interval '1 year');

INSERT INTO tbl_stock (idstock, name, address, deldate) VALUES
 (1, 'Основной склад', 'ул. Складская, 12', NULL),
 (2, 'Склад запчастей «Южный»', 'Южное шоссе, 4', NULL),
 (3, 'Старый склад', 'ул. Заводская, 1', localtimestamp - interval '2 years');

INSERT INTO tbl_kontragent (kontragentid, org_s, inn, phone, deldate) VALUES
 (1, 'ООО «АвтоДеталь»', '7701234567', '+7 495 000-00-01', NULL),
 (2, 'ИП Смирнов А. В.', '500100732259', '+7 916 000-00-02', NULL),
 (3, 'АО «Запчасть-Опт»', '7812345678', '+7 812 000-00-03', NULL),
 (4, 'ООО «Ромашка»', '7700000000', NULL, localtimestamp - interval '1 year');

-- 4601234000048 is carried by two live products (a supplier reused it); 4601234000109
-- belongs only to a deleted product; the clamp has no barcode at all.
INSERT INTO tbl_product (idproduct, productname, productnamefull, bar, marka, shifr, serialnumber,
                         texxarakter, taxpercent, isfloat, massa, grossweght, createidperson, deldate, delidperson) VALUES
 (1,  'Колодки тормозные передние', 'Колодки тормозные дисковые передние, комплект 4 шт.', '4601234000017', 'Brembo', 'P 85 020', NULL, 'Ширина 116,4 мм; высота 52,9 мм; толщина 17,5 мм', 20, false, 0.95, 1.1, 1, NULL, NULL),
 (2,  'Фильтр масляный', 'Фильтр масляный двигателя', '4601234000024', 'MANN-FILTER', 'W 712/95', NULL, 'Резьба 3/4"-16 UNF; высота 79 мм', 20, false, 0.3, 0.35, 1, NULL, NULL),
 (3,  'Фильтр масляный', 'Фильтр масляный двигателя', '4601234000031', 'Bosch', '0 451 103 316', NULL, 'Резьба 3/4"-16 UNF; высота 80 мм', 20, false, 0.3, 0.35, 1, NULL, NULL),
 (4,  'Свеча зажигания', 'Свеча зажигания никелевая', '4601234000048', 'NGK', 'BKR6E', NULL, 'Резьба M14x1,25; калильное число 6', 20, false, 0.05, 0.06, 1, NULL, NULL),
 (5,  'Свеча зажигания', 'Свеча зажигания никелевая', '4601234000048', 'Denso', 'K20PR-U', NULL, 'Резьба M14x1,25', 20, false, 0.05, 0.06, 1, NULL, NULL),
 (6,  'Масло моторное 5W-40', 'Масло моторное синтетическое 5W-40, на розлив', '4601234000055', 'Castrol', 'EDGE 5W-40', NULL, 'ACEA C3; API SN', 20, true, 0.85, 0.85, 1, NULL, NULL),
 (7,  'Антифриз G12', 'Антифриз G12 красный, на розлив', '4601234000062', 'Felix', 'G12 Carbox', NULL, 'До −40 °C', 20, true, 1.1, 1.1, 1, NULL, NULL),
 (8,  'Лампа H7 12V 55W', 'Лампа галогенная H7 12V 55W', '4601234000079', 'Philips', '12972PRC1', NULL, 'Цоколь PX26d', 20, false, 0.02, 0.03, 1, NULL, NULL),
 (9,  'Амортизатор передний', 'Амортизатор подвески передний газомасляный', '4601234000086', 'KYB', '333417', NULL, 'Длина в сжатом состоянии 355 мм', 20, false, 2.8, 3.1, 1, NULL, NULL),
 (10, 'Ремень ГРМ', 'Ремень зубчатый привода ГРМ', '4601234000093', 'Gates', '5670XS', NULL, '137 зубьев; ширина 25,4 мм', 20, false, 0.2, 0.25, 1, NULL, NULL),
 (11, 'Фильтр воздушный (снят с продажи)', 'Фильтр воздушный', '4601234000109', 'Fram', 'CA9360', NULL, NULL, 20, false, 0.2, 0.3, 1, localtimestamp - interval '30 days', 1),
 (12, 'Колодки тормозные передние', 'Колодки тормозные дисковые передние, комплект 4 шт.', '4601234000116', 'TRW', 'GDB1550', NULL, 'Ширина 116,4 мм; высота 53 мм', 20, false, 1.0, 1.15, 1, NULL, NULL),
 (13, 'Хомут червячный 16-25 мм', 'Хомут червячный оцинкованный 16-25 мм', NULL, 'Norma', 'TORRO 16-25', NULL, NULL, 20, false, 0.01, 0.01, 1, NULL, NULL);

INSERT INTO tbl_product_analog (idproductanalog, idproduct, idanalog) VALUES
 (1, 1, 12),
 (2, 2, 3),
 (3, 4, 5);

INSERT INTO tbl_vehicle_make (idvehiclemake, name, sortorder, deldate) VALUES
 (1, 'LADA', 1, NULL),
 (2, 'Toyota', 10, NULL),
 (3, 'Volkswagen', 10, NULL),
 (4, 'Kia', 10, NULL),
 (5, 'ЗАЗ', 10, localtimestamp - interval '1 year');

INSERT INTO tbl_vehicle_model (idvehiclemodel, idvehiclemake, name, yearsraw, deldate) VALUES
 (1, 1, 'Vesta', '2015-н.в.', NULL),
 (2, 1, 'Granta', '2011-н.в.', NULL),
 (3, 2, 'Camry (XV70)', '2017-2024', NULL),
 (4, 2, 'Corolla (E210)', '2018-н.в.', NULL),
 (5, 3, 'Polo седан', '2010-2020', NULL),
 (6, 4, 'Rio IV', '2017-н.в.', NULL),
 (7, 1, 'Kalina', '2004-2018', localtimestamp - interval '1 year');

INSERT INTO tbl_vehicle_modification (idvehiclemodification, idvehiclemodel, name, yearsraw, powerhp, powerkw,
                                      capacitycc, enginecode, fueltype, bodytype, deldate) VALUES
 (1, 1, '1.6 MT (106 л.с.)', '2015-н.в.', 106, 78, 1596, 'ВАЗ-21129', 'бензин', 'седан', NULL),
 (2, 1, '1.8 AMT (122 л.с.)', '2015-2022', 122, 90, 1774, 'ВАЗ-21179', 'бензин', 'седан', NULL),
 (3, 2, '1.6 MT (87 л.с.)', '2011-н.в.', 87, 64, 1596, 'ВАЗ-11186', 'бензин', 'седан', NULL),
 (4, 3, '2.5 AT (181 л.с.)', '2017-2024', 181, 133, 2487, 'A25A-FKS', 'бензин', 'седан', NULL),
 (5, 3, '3.5 AT (249 л.с.)', '2017-2021', 249, 183, 3456, '2GR-FKS', 'бензин', 'седан', NULL),
 (6, 4, '1.6 CVT (122 л.с.)', '2018-н.в.', 122, 90, 1598, '1ZR-FE', 'бензин', 'седан', NULL),
 (7, 5, '1.6 MPI MT (110 л.с.)', '2015-2020', 110, 81, 1598, 'CWVA', 'бензин', 'седан', NULL),
 (8, 6, '1.6 AT (123 л.с.)', '2017-н.в.', 123, 90, 1591, 'G4FG', 'бензин', 'седан', NULL),
 (9, 1, '1.6 CNG (106 л.с.)', '2017-2019', 106, 78, 1596, 'ВАЗ-21129', 'газ', 'универсал', localtimestamp - interval '1 year');

-- Vesta 1.6 takes the oil filter, the plug, the lamp, the belt and, from 2019, the shock.
INSERT INTO tbl_vehicle_applicability (idapplicability, idproduct, idvehiclemodification, yearfrom, yearto, note, deldate) VALUES
 (1,  2, 1, NULL, NULL, NULL, NULL),
 (2,  4, 1, NULL, NULL, 'зазор 0,7-0,8 мм', NULL),
 (3,  8, 1, NULL, NULL, 'ближний свет', NULL),
 (4, 10, 1, 2015, NULL, NULL, NULL),
 (5,  9, 1, 2019, NULL, 'после рестайлинга', NULL),
 (6,  1, 7, NULL, NULL, NULL, NULL),
 (7,  2, 7, NULL, NULL, NULL, NULL),
 (8,  5, 7, NULL, NULL, NULL, NULL),
 (9,  8, 7, NULL, NULL, NULL, NULL),
 (10, 6, 4, NULL, NULL, '4,5 л при замене', NULL),
 (11, 6, 8, NULL, NULL, NULL, NULL),
 (12, 7, 8, NULL, NULL, NULL, NULL),
 (13, 1, 3, NULL, NULL, NULL, localtimestamp - interval '1 year');

DO $$
DECLARE
    doc integer;
    held integer := crm_typelist_id('TL_STATUS_GOODS', 'TC_HELD');
    l record;
BEGIN
    -- received ten days ago from АвтоДеталь into the main stock, held
    doc := api_incoming_create('Приход от поставщика', 'Поставка по счёту 1042', 'АД-1042',
                               crm_typelist_id('TL_STATUS_GOODS', 'TC_NOT_HELD'), 0, 1, 1,
                               localtimestamp - interval '10 days', localtimestamp - interval '10 days',
                               0, 16777215, 1, current_date - 10,
                               crm_typelist_id('TL_STOCK_OPERATION', 'TC_INCOMING'), 0, 1);
    FOR l IN SELECT * FROM (VALUES (1, 8, 2450.00, 'A-01-1'), (2, 20, 380.00, 'A-02-3'),
                                   (4, 50, 210.00, 'A-03-1'), (5, 30, 240.00, 'A-03-2'),
                                   (6, 24, 890.00, 'C-01'), (9, 4, 5600.00, 'B-02'),
                                   (12, 6, 1980.00, 'A-01-2'))
                      AS v(idproduct, mass, price, place) LOOP
        PERFORM api_incoming_scan(doc, '', l.idproduct, l.mass, l.price, l.place,
                                  NULL, NULL, 20, NULL, 1);
    END LOOP;
    PERFORM api_incoming_set_status(doc, held, 1);

    -- received five days ago from Смирнов into the southern stock, held
    doc := api_incoming_create('Приход от поставщика', NULL, 'С-77',
                               crm_typelist_id('TL_STATUS_GOODS', 'TC_NOT_HELD'), 0, 2, 2,
                               localtimestamp - interval '5 days', localtimestamp - interval '5 days',
                               0, 16777215, 1, current_date - 5,
                               crm_typelist_id('TL_STOCK_OPERATION', 'TC_INCOMING'), 0, 2);
    FOR l IN SELECT * FROM (VALUES (3, 10, 420.00, 'Ю-1'), (8, 40, 310.00, 'Ю-2'),
                                   (10, 5, 3200.00, 'Ю-3'), (7, 12.5, 1150.00, 'Ю-4'))
                      AS v(idproduct, mass, price, place) LOOP
        PERFORM api_incoming_scan(doc, '', l.idproduct, l.mass, l.price, l.place,
                                  NULL, NULL, 20, NULL, 2);
    END LOOP;
    PERFORM api_incoming_set_status(doc, held, 2);

    -- being received now, not held yet
    doc := api_incoming_create('Приход с телефона', NULL, '',
                               crm_typelist_id('TL_STATUS_GOODS', 'TC_NOT_HELD'), 0, 1, 3,
                               localtimestamp, localtimestamp, 0, 16777215, 1, current_date,
                               crm_typelist_id('TL_STOCK_OPERATION', 'TC_INCOMING'), 0, 1);
    PERFORM api_incoming_scan(doc, '4601234000017', NULL, 2, 2500, 'A-01-1', NULL, NULL, NULL, NULL, 1);
    PERFORM api_incoming_scan(doc, '4601234000055', NULL, 2.5, NULL, NULL, NULL, NULL, NULL, NULL, 1);
END
$$;

-- Serial counters continue after the fixed ids.
DO $$
DECLARE
    c record;
BEGIN
    FOR c IN SELECT n.nspname, t.relname, a.attname,
                    pg_get_serial_sequence(quote_ident(n.nspname) || '.' || quote_ident(t.relname), a.attname) AS seq
               FROM pg_attribute a
               JOIN pg_class t ON t.oid = a.attrelid AND t.relkind = 'r'
               JOIN pg_namespace n ON n.oid = t.relnamespace AND n.nspname IN ('public', 'shop')
              WHERE a.attnum > 0 AND NOT a.attisdropped LOOP
        CONTINUE WHEN c.seq IS NULL;
        EXECUTE format('SELECT setval(%L, GREATEST(1, (SELECT max(%I) FROM %I.%I)), (SELECT max(%I) IS NOT NULL FROM %I.%I))',
                       c.seq, c.attname, c.nspname, c.relname, c.attname, c.nspname, c.relname);
    END LOOP;
END
$$;
