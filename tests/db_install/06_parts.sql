-- Parts that fit a vehicle: direct fits, analogs, production year.
\ir _lib.sql

SELECT chk.eq((SELECT array_agg(idproduct ORDER BY idproduct) FROM api_parts_by_vehicle(1, analogs, yr)), expected,
              format('modification 1, analogs %s, year %s', analogs, yr))
  FROM (VALUES (true,  0,    ARRAY[2, 3, 4, 5, 8, 9, 10]),
               (false, 0,    ARRAY[2, 4, 8, 9, 10]),
               (false, 2017, ARRAY[2, 4, 8, 10]),
               (true,  2019, ARRAY[2, 3, 4, 5, 8, 9, 10])) v(analogs, yr, expected);
SELECT chk.eq((SELECT analogof FROM api_parts_by_vehicle(1, true, 0) WHERE idproduct = 3), 2, 'analog names its part');
SELECT chk.eq((SELECT count(*) FROM api_parts_by_vehicle(3, true, 0)), 0::bigint, 'deleted fit left out');
