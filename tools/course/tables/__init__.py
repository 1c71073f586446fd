"""Tables: a platform's CSV or workbook read within bounds, and tables written safe for a spreadsheet."""
