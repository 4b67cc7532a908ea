-- The benchmark table: 1,000,000 rows of five columns (integer, decimal,
-- text with accents, timestamp, double).
CREATE TABLE bench_rows (
  id INTEGER NOT NULL,
  amount NUMERIC(12,2),
  name VARCHAR(40),
  created TIMESTAMP,
  ratio DOUBLE PRECISION
);
SET TERM ^;
EXECUTE BLOCK AS
  DECLARE i INTEGER = 1;
BEGIN
  WHILE (i <= 1000000) DO
  BEGIN
    INSERT INTO bench_rows VALUES (:i, :i * 1.25, 'Ação número ' || :i || ' – São Paulo',
      DATEADD(:i SECOND TO TIMESTAMP '2024-01-01 00:00:00'), :i / 7.0e0);
    i = i + 1;
  END
END^
SET TERM ;^
