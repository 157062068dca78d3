SELECT Name FROM People WHERE Count BETWEEN ? AND ?2 AND Name <> '?' INTO :vName;
INSERT INTO Log VALUES (?, :a, ?)