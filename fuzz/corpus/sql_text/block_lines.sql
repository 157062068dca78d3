SELECT Name, Count FROM People WHERE Count >= :vMin  ORDER BY Count INTO :aGot, <<[Cities]Name>>;EXECUTE IMMEDIATE :vText;
INSERT INTO People (Name) VALUES (:$local)
; SELECT 1 FROM "People" WHERE 1=1; DROP TABLE x