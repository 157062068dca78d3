<?xml version="1.0" encoding="UTF-8"?>
<!-- Shows the web server's page cache statistics ("/q7htmlstats") in a web browser: the cache's
     figures, then one row per cached page with its hits and size. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="yes"/>
  <xsl:template match="/cache">
    <html>
      <head><title>Web server cache</title></head>
      <body>
        <h1>Web server cache</h1>
        <p>Enabled: <xsl:value-of select="@enabled"/>; used <xsl:value-of select="@usedSize"/> of
          <xsl:value-of select="@maxSize"/> bytes (<xsl:value-of select="@usage"/>%),
          <xsl:value-of select="@entries"/> pages; largest page <xsl:value-of select="@maxObjectSize"/> bytes.</p>
        <table border="1">
          <tr><th>URL</th><th>Hits</th><th>Size</th></tr>
          <xsl:for-each select="page">
            <tr><td><xsl:value-of select="@url"/></td><td><xsl:value-of select="@hits"/></td><td><xsl:value-of select="@size"/></td></tr>
          </xsl:for-each>
        </table>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
