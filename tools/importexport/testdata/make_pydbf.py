# Writes people_pydbf.dbf with python3-dbf (Debian package python3-dbf): a dBASE III table in code
# page 437 whose second record is deleted.
import datetime
import sys

import dbf

path = sys.argv[1] if len(sys.argv) > 1 else "people_pydbf.dbf"
table = dbf.Table(path, "NAME C(20); PRICE N(8,2); BORN D; ACTIVE L; COUNT N(10,0)", dbf_type="db3", codepage="cp437")
table.open(mode=dbf.READ_WRITE)
table.append(("Zoë Müller", 12.5, datetime.date(2024, 3, 5), True, 31))
table.append(("Deleted", 1.0, datetime.date(2000, 1, 1), False, 1))
table.append(("Señor Ñandú", -1234.75, datetime.date(1999, 12, 31), False, -42))
table.append(("Plain", 0.01, None, None, 0))
dbf.delete(table[1])
table.close()
