-- Objects of the Firebird test database (run by scripts/firebird-test-server.sh).

CREATE TABLE all_types (
  id INTEGER NOT NULL PRIMARY KEY,
  c_smallint SMALLINT,
  c_integer INTEGER,
  c_bigint BIGINT,
  c_numeric18 NUMERIC(18,2),
  c_numeric9 NUMERIC(9,3),
  c_numeric4 NUMERIC(4,1),
  c_decimal DECIMAL(15,4),
  c_float FLOAT,
  c_double DOUBLE PRECISION,
  c_char CHAR(5),
  c_varchar VARCHAR(50),
  c_octets CHAR(4) CHARACTER SET OCTETS,
  c_latin1 VARCHAR(20) CHARACTER SET ISO8859_1,
  c_date DATE,
  c_time TIME,
  c_timestamp TIMESTAMP,
  c_boolean BOOLEAN,
  c_blob_text BLOB SUB_TYPE TEXT,
  c_blob_bin BLOB SUB_TYPE BINARY
);

INSERT INTO all_types VALUES (
  1, -32768, 2147483647, 9007199254740993, 12345678.90, -1.5, 99.9, 0.0001,
  0.1, 3.25, 'ab', 'ação <&> "x"', x'DEADBEEF', 'ação',
  '2024-02-29', '13:45:30.1234', '2024-05-01 10:00:00.5', TRUE,
  'texto com ação', x'00FF10');
INSERT INTO all_types (id) VALUES (2);

-- Rows for the limits: n = 1 .. 2000.
CREATE TABLE nums (n BIGINT NOT NULL, label VARCHAR(20));
SET TERM ^;
EXECUTE BLOCK AS
  DECLARE i INTEGER = 1;
BEGIN
  WHILE (i <= 2000) DO
  BEGIN
    INSERT INTO nums VALUES (:i, 'linha ' || :i);
    i = i + 1;
  END
END^
SET TERM ;^

-- One row far over the per-row limit once encoded.
CREATE TABLE big_rows (id INTEGER, payload BLOB SUB_TYPE BINARY);
SET TERM ^;
EXECUTE BLOCK AS
  DECLARE i INTEGER = 0;
  DECLARE b BLOB SUB_TYPE BINARY = '';
BEGIN
  WHILE (i < 80) DO
  BEGIN
    b = b || LPAD('', 8000, 'x');
    i = i + 1;
  END
  INSERT INTO big_rows VALUES (1, :b);
END^
SET TERM ;^

-- A selectable procedure that writes: the guard lets its SELECT through,
-- the read-only transaction must stop it.
CREATE TABLE audit_log (id INTEGER, note VARCHAR(20));
SET TERM ^;
CREATE PROCEDURE add_audit RETURNS (n INTEGER) AS
BEGIN
  INSERT INTO audit_log VALUES (1, 'escrito');
  n = 1;
  SUSPEND;
END^
SET TERM ;^
